// The swap: the new tree's entries renamed into the installation, the old
// ones set aside, and put back when a step fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/folders.hpp"
#include "update/update_parts.hpp"

namespace tavrine {

using namespace update_parts;

namespace update_parts {

// The installation can have its own entries replaced by renames, and only
// them: both are there as plain entries (a link would be replaced, not what it
// points to), the folders that change can be written, and all of it lies on one
// file system, as the staging folder in share/ does.
Result<void> check_installation(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / kVersionFile, ec)) {
    return make_error(root.string() + " is not an installed copy of Tavrine");
  }
  if (fs::symlink_status(root / kProgramFile, ec).type() != fs::file_type::regular) {
    return make_error((root / kProgramFile).string() + " is not a plain file");
  }
  if (fs::symlink_status(root / kShareFolder, ec).type() != fs::file_type::directory) {
    return make_error((root / kShareFolder).string() + " is not a plain folder");
  }
  // A folder that moves rewrites its "..", so share/tavrine itself is written too.
  std::optional<dev_t> device;
  for (const fs::path& dir : {root / "bin", root / "share", root / kShareFolder}) {
    if (::access(dir.c_str(), W_OK) != 0) {
      return make_error(dir.string() + " cannot be written: " + os_error_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return make_error(dir.string() + ": " + os_error_text(errno));
    if (device && st.st_dev != *device) {
      return make_error((root / "bin").string() + " and " + dir.string() +
                        " lie on different file systems, so the update cannot be moved in by "
                        "renames");
    }
    device = st.st_dev;
  }
  return {};
}

}  // namespace update_parts

namespace {

// Puts incoming at target and target's old entry at aside: one atomic exchange
// where the file system has it, else for a file a second name of the old one
// at aside (a copy where the file system has no hard links) and then a rename
// over it, so that the program is never missing, and for a folder two renames,
// undone when the second fails. Gives where the old entry ended up.
Result<fs::path, SwapError> replace_entry(const fs::path& incoming, const fs::path& target,
                                          const fs::path& aside, bool allow_exchange,
                                          const InstallStepHook& hook) {
  const auto step = [&](const fs::path& p) {
    if (hook) hook("rename", p);
  };
  if (allow_exchange) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      step(target);
      // The old entry now sits where the new one was; move it out of the way.
      if (::rename(incoming.c_str(), aside.c_str()) != 0) return incoming;
      step(aside);
      return aside;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return SwapError{target.string() + " cannot be replaced: " + os_error_text(errno)};
    }
  }
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::regular) {
    if (::link(target.c_str(), aside.c_str()) != 0) {
      fs::copy_file(target, aside, ec);
      if (ec) {
        return SwapError{target.string() + " cannot be set aside: " + ec.message()};
      }
      if (auto ok = sync_path(aside, false, {}); !ok) return SwapError{ok.error()};
    }
    step(aside);
    if (::rename(incoming.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(aside.c_str());
      return SwapError{"the new " + target.string() + " cannot be moved in: " + os_error_text(err)};
    }
    step(target);
    return aside;
  }
  // No exchange on this file system: two renames, target missing in between
  // (a start-up after a kill there puts the old one back).
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return SwapError{target.string() + " cannot be moved aside: " + os_error_text(errno)};
  }
  step(aside);
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      return SwapError{"the new " + target.string() + " cannot be moved in (" + os_error_text(err) +
                           ") and the old one cannot be put back: it is at " + aside.string(),
                       true};
    }
    step(target);
    return SwapError{"the new " + target.string() + " cannot be moved in: " + os_error_text(err)};
  }
  step(target);
  return aside;
}

}  // namespace

Result<void, SwapError> swap_installation(const fs::path& new_tree, const fs::path& root,
                                          const fs::path& old_place, bool allow_exchange,
                                          const InstallStepHook& hook) {
  // The folders the old entries go to exist on the disk before anything moves.
  for (std::string_view entry : kOwnEntries) {
    std::error_code ec;
    fs::create_directories(old_place / fs::path(entry).parent_path(), ec);
  }
  if (fs::is_directory(old_place)) {
    if (auto ok = sync_tree(old_place, hook); !ok) return SwapError{ok.error()};
    if (auto ok = sync_path(old_place.parent_path(), true, hook); !ok) return SwapError{ok.error()};
  }
  // The renames reach the disk before the caller lets the old entries go.
  const auto sync_targets = [&]() -> Result<void> {
    for (const fs::path& dir : {root / "bin", root / "share"}) {
      if (auto ok = sync_path(dir, true, hook); !ok) return ok;
    }
    return {};
  };
  struct Replaced {
    fs::path incoming, target, old;
  };
  std::vector<Replaced> done;
  for (std::string_view entry : kOwnEntries) {
    const fs::path rel(entry);
    auto old = replace_entry(new_tree / rel, root / rel, old_place / rel, allow_exchange, hook);
    if (old) {
      done.push_back({new_tree / rel, root / rel, *old});
      continue;
    }
    // Put back what was already replaced, so the installation stays one version.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (auto back = replace_entry(it->old, it->target, it->incoming, allow_exchange, hook);
          !back) {
        (void)sync_targets();
        return SwapError{old.error().text + "; the old " + it->target.string() +
                             " cannot be put back (" + back.error().text + "): it is at " +
                             it->old.string(),
                         true};
      }
    }
    (void)sync_targets();
    return old.error();
  }
  if (auto ok = sync_targets(); !ok) return SwapError{ok.error()};
  return {};
}

}  // namespace tavrine
