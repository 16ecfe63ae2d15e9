#pragma once
// What the update facility's files share: the entries an update owns, the
// folders it works in, and the steps of an install, one file each.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http.hpp"
#include "update/updater.hpp"

namespace tavrine::update_parts {

namespace fs = std::filesystem;

// What a package holds and an update replaces, relative to the prefix: the
// program and its own folder. Whatever else the prefix holds (other programs'
// files in ~/.local or /usr/local) is never touched.
constexpr std::string_view kVersionFile = "share/tavrine/VERSION";
constexpr std::string_view kProgramFile = "bin/tavrine";
constexpr std::string_view kShareFolder = "share/tavrine";
// In the order they are replaced: the program last.
constexpr std::string_view kOwnEntries[] = {kShareFolder, kProgramFile};
// Our folders: the staging folder in the installation's share/ (the new tree
// and the old one set aside) and the download folder.
constexpr const char* kStagingPrefix = ".tavrine-update-";
constexpr const char* kDownloadPrefix = "tavrine-update-";

// Removes a folder tree when it goes out of scope, unless released. While it
// lives it holds a lock on the folder, so that the start-up or the install of
// another process does not take it for a leftover.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path p);
  ~TreeGuard();
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  const fs::path& path() const { return path_; }
  // Kept: it holds what could not be put back.
  void release() { path_.clear(); }

 private:
  fs::path path_;
  int lock_ = -1;
};

// install_files.cpp
Result<fs::path> make_private_dir(const fs::path& parent, const std::string& prefix);
Result<std::string> read_small_file(const fs::path& p, size_t limit);
// fsync of one file or folder, reported to the hook.
Result<void> sync_path(const fs::path& p, bool folder, const InstallStepHook& hook);
// Every file and folder of a tree, each folder after what it holds.
Result<void> sync_tree(const fs::path& dir, const InstallStepHook& hook);
// Our folders by name and owner in parent that no running install holds.
std::vector<fs::path> abandoned_in(const fs::path& parent, const char* prefix);
// The trimmed text of a share/tavrine folder's VERSION file, or nothing.
std::optional<std::string> version_in(const fs::path& share_folder);

// download.cpp
// Both requests go to the update server over HTTPS only, following
// redirects, with the settings' connect limit.
http::Request update_server_request(std::string url, const char* accept,
                                    const UpdaterSettings& settings);
// Downloads into dir/package; the file is created 0600 and must be new.
Result<fs::path> download_package(const http::Client& client, const UpdaterSettings& settings,
                                  const FoundUpdate& update, const fs::path& dir,
                                  std::stop_token stop);

// package.cpp: the unpacked tree holds bin/tavrine and share/tavrine of the
// announced version, and nothing else.
Result<void> check_unpacked_tree(const fs::path& tree, const std::string& announced);

// swap.cpp
Result<void> check_installation(const fs::path& root);

}  // namespace tavrine::update_parts
