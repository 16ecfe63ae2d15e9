// What the start-up finds of installs cut short: the installation the
// program runs from, the leftovers, and the repair.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "update/update_parts.hpp"

namespace tavrine {

using namespace update_parts;

std::optional<fs::path> installation_root_of(const fs::path& exe) {
  // An update replaces bin/tavrine: a program by another name would not be it.
  if (exe.filename() != "tavrine") return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path root = bin.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(root / kVersionFile, ec)) return std::nullopt;
  return root;
}

void remove_update_leftovers(const std::optional<fs::path>& root, const fs::path& download_parent) {
  std::vector<fs::path> leftovers = abandoned_in(download_parent, kDownloadPrefix);
  if (root) {
    for (auto& p : abandoned_in(*root / "share", kStagingPrefix)) leftovers.push_back(std::move(p));
  }
  for (const fs::path& p : leftovers) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

void repair_interrupted_install(const fs::path& root, std::string_view running_version) {
  const fs::path share = root / kShareFolder;
  const fs::path program = root / kProgramFile;
  bool changed = false;
  for (const fs::path& staging : abandoned_in(root / "share", kStagingPrefix)) {
    std::error_code ec;
    // A program set aside whose place is empty goes back.
    const fs::path old_program = staging / "old" / kProgramFile;
    if (!fs::exists(fs::symlink_status(program, ec)) && fs::is_regular_file(old_program, ec)) {
      changed |= ::rename(old_program.c_str(), program.c_str()) == 0;
    }
    // The running program's own resources: the share/tavrine of its version,
    // wherever the cut left it.
    if (version_in(share) == running_version) continue;
    for (const char* side : {"old", "new"}) {
      const fs::path kept = staging / side / kShareFolder;
      if (version_in(kept) != running_version) continue;
      if (!fs::exists(fs::symlink_status(share, ec))) {
        changed |= ::rename(kept.c_str(), share.c_str()) == 0;
      } else if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, share.c_str(), RENAME_EXCHANGE) ==
                 0) {
        changed = true;
      } else {
        // No exchange here: the wrong one steps aside into the staging folder first.
        const fs::path displaced = staging / "displaced";
        if (::rename(share.c_str(), displaced.c_str()) == 0) {
          changed = true;
          if (::rename(kept.c_str(), share.c_str()) != 0)
            ::rename(displaced.c_str(), share.c_str());
        }
      }
      break;
    }
  }
  if (changed) {
    for (const fs::path& dir : {root / "bin", root / "share"}) (void)sync_path(dir, true, {});
  }
}

}  // namespace tavrine
