#pragma once
// The self-update facility: reads a JSON release manifest over HTTPS, downloads
// the package for this platform, checks its minisign signature and installs it
// by renaming the new bin/tavrine and share/tavrine/ into the installation.
//
// Package: a .tar.gz or .tar.xz of the install tree (bin/tavrine,
// share/tavrine/..., share/tavrine/VERSION), paths relative to the tree's root,
// and nothing else. The installation is the prefix it was unpacked or installed
// into (~/.local, /usr/local, /opt/tavrine); only those two entries of it are
// replaced, so other programs' files in the same prefix are never touched.
//
// All calls block (network and files). The network waits (up to 30 s for a
// manifest, 30 min for a download) are the runtime's to run on a thread of
// their own, whose stop token ends them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/url.hpp"
#include "update/semver.hpp"

namespace tavrine {

// An update a check found; handed back unchanged to install it.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string platform;      // the manifest key it was found under
  std::string download_url;  // https
  std::string signature;     // base64 of a minisign signature file
  nlohmann::json manifest;   // the whole manifest as read
};

// Told of each step of an install that must reach the disk in order:
// ("sync", p) p was flushed, ("rename", p) an entry arrived at p (moved in, set
// aside, or given a second name there), ("remove", p) the leftover tree p is gone.
using InstallStepHook =
    std::function<void(std::string_view step, const std::filesystem::path& path)>;

struct UpdaterSettings {
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  // Manifest keys tried in order; more than one makes them fallbacks.
  std::vector<std::string> platforms = {"linux-x86_64"};
  // The running installation: the folder holding bin/ and share/. Unknown when
  // the program does not run from an installed package.
  std::optional<std::filesystem::path> install_root;
  // Where the private download folder is made.
  std::filesystem::path download_parent;
  // Replaces the system trust store; only tests set it.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds connect_timeout{30'000};
  // A package download ends by this deadline, and sooner when fewer than
  // min_download_rate bytes a second arrive over slow_download_window: any
  // real download of a package is far faster, a trickling server is not.
  std::chrono::seconds download_timeout{30 * 60};
  std::chrono::seconds slow_download_window{60};
  uint32_t min_download_rate = 1024;
  // Only tests set it.
  InstallStepHook on_install_step;
  uint64_t max_manifest_bytes = 1 << 20;
  // A release archive is a few MiB (a stripped program and its sounds).
  uint64_t max_package_bytes = uint64_t{64} << 20;
};

class Updater;

class UpdateFacility {
 public:
  // Checks the key and the running version once, so a bad build fails here.
  static Result<std::shared_ptr<UpdateFacility>> create(UpdaterSettings settings);

  // An updater that asks exactly this manifest address (https only).
  Result<Updater> new_updater(const Url& endpoint) const;

  // Downloads, verifies and installs; returns once the new tree is in place,
  // and from then on the installed version is the one checks compare with.
  // Any failure leaves the installation as it was.
  Result<void> download_and_install(const FoundUpdate& update, std::stop_token stop = {}) const;

  const UpdaterSettings& settings() const;

  struct State;

 private:
  explicit UpdateFacility(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Updater {
 public:
  const std::string& endpoint() const { return endpoint_; }
  // A found update only when the manifest offers a version newer than the running one.
  Result<std::optional<FoundUpdate>> check(std::stop_token stop = {}) const;

 private:
  friend class UpdateFacility;
  Updater(std::shared_ptr<UpdateFacility::State> state, std::string endpoint)
      : state_(std::move(state)), endpoint_(std::move(endpoint)) {}
  std::shared_ptr<UpdateFacility::State> state_;
  std::string endpoint_;
};

// The program's facility: the public key of the application description's
// "updater" settings (nothing else can supply one), the running version, and
// the installation the running executable belongs to.
Result<std::shared_ptr<UpdateFacility>> make_update_facility(const nlohmann::json& updater_settings,
                                                             std::string running_version);

// --- the steps, for tests and the bench

// A manifest's offer for the running version: nothing when it is not newer.
Result<std::optional<FoundUpdate>> read_manifest(std::string_view json_text, const SemVer& current,
                                                 const std::vector<std::string>& platforms);

// The installation an executable at exe belongs to (exe is <root>/bin/tavrine
// and <root>/share/tavrine/VERSION exists), or nothing.
std::optional<std::filesystem::path> installation_root_of(const std::filesystem::path& exe);

// Unpacks a verified package into an empty folder; only plain files and
// folders below it are accepted.
Result<void> unpack_package(const std::filesystem::path& archive,
                            const std::filesystem::path& dest);

// Puts new_tree's bin/tavrine and share/tavrine in root's, and root's old ones
// under old_place at the same paths; nothing else in root is touched. Each by
// one atomic exchange where the file system has it, else the program by a
// second name aside and a rename over it (it is never missing) and the folder
// by two renames; when one fails, those already replaced are put back. The
// folders of root that changed are flushed before it returns.
struct SwapError {
  std::string text;
  // An old entry could not be put back and is left under old_place: the
  // installation's only copy of it, which must not be removed.
  bool old_entry_stranded = false;
};
Result<void, SwapError> swap_installation(const std::filesystem::path& new_tree,
                                          const std::filesystem::path& root,
                                          const std::filesystem::path& old_place,
                                          bool allow_exchange = true,
                                          const InstallStepHook& hook = {});

// Removes the download folders (in download_parent) and the staging folders (in
// root's share/) that interrupted installs left: ours by name and owner, and
// held by no running install.
void remove_update_leftovers(const std::optional<std::filesystem::path>& root,
                             const std::filesystem::path& download_parent);

// Mends what an install cut short (a kill, a power cut) left in root, from the
// staging folders it left: a missing bin/tavrine gets the old one back, and a
// share/tavrine that is missing or not of the running version is swapped with
// the one of that version found there. The start-up runs it before it looks
// for the installation.
void repair_interrupted_install(const std::filesystem::path& root,
                                std::string_view running_version);

}  // namespace tavrine
