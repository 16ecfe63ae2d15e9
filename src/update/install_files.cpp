// The files and folders of an install: private folders, locks, flushes and
// the leftovers of installs cut short.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/ascii.hpp"
#include "base/folders.hpp"
#include "update/update_parts.hpp"

namespace tavrine::update_parts {

// The lock marks the folder as in use: is_abandoned() tries the same flock and passes over a
// folder that is held.
TreeGuard::TreeGuard(fs::path p) : path_(std::move(p)) {
  lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
}

TreeGuard::~TreeGuard() {
  // The tree is removed while the lock is still held, so a folder half deleted does not look
  // abandoned. An empty path_ means there is nothing to remove.
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_ >= 0) ::close(lock_);
}

// mkdtemp: a fresh folder only we can enter (0700).
Result<fs::path> make_private_dir(const fs::path& parent, const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so afterwards tmpl holds the real name.
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return make_error(os_error_text(errno));
  return fs::path(tmpl);
}

Result<std::string> read_small_file(const fs::path& p, size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return make_error("cannot read " + p.string());
  // One byte more than allowed is requested to tell a full file from an oversized one: with limit
  // 256, a file of 256 bytes passes, and any longer one yields 257 and is refused.
  std::string s(limit + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > limit) return make_error(p.string() + " is too large");
  return s;
}

Result<void> sync_path(const fs::path& p, bool folder, const InstallStepHook& hook) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so sync_tree() gives an error for a tree
  // that contains one.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return make_error(p.string() + " cannot be flushed: " + os_error_text(errno));
  const int r = ::fsync(fd);
  // Saved at once, because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; their renames are as durable as they get.
  if (r != 0 && !(folder && (err == EINVAL || err == ENOTSUP))) {
    return make_error(p.string() + " cannot be flushed: " + os_error_text(err));
  }
  if (hook) hook("sync", p);
  return {};
}

Result<void> sync_tree(const fs::path& dir, const InstallStepHook& hook) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  if (ec) return make_error(dir.string() + " cannot be read: " + ec.message());
  // Sorted because directory order is unspecified; flushes and hook calls then come in a
  // repeatable order.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    const bool folder = fs::symlink_status(p, ec).type() == fs::file_type::directory;
    auto ok = folder ? sync_tree(p, hook) : sync_path(p, false, hook);
    if (!ok) return ok;
  }
  // The folder comes after its contents, so it is flushed only when everything below it has
  // succeeded.
  return sync_path(dir, true, hook);
}

namespace {

// A folder of ours (by name, owned by us) that no running install holds.
bool is_abandoned(const fs::path& p, const char* prefix) {
  if (!p.filename().string().starts_with(prefix)) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Only a lock held through another open counts as in use. If the probe gets the lock itself, the
  // close below gives it up again.
  const bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return !in_use;
}

}  // namespace

std::vector<fs::path> abandoned_in(const fs::path& parent, const char* prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A parent that cannot be opened gives an empty list, not an error.
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (is_abandoned(e.path(), prefix)) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> version_in(const fs::path& share_folder) {
  // A VERSION file that is missing, unreadable or over 256 bytes gives nothing; an empty one gives
  // empty text.
  auto text = read_small_file(share_folder / "VERSION", 256);
  if (!text) return std::nullopt;
  return std::string(trim_blanks(*text));
}

}  // namespace tavrine::update_parts
