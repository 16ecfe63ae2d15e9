/*
 * Finds the per-user folders from an environment lookup and writes files through raw descriptors.
 * Writes go on after a short write or an interruption. Whole files are built under a temporary
 * name and renamed into place.
 */
#include "base/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrine {

std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> roaming_dir(const EnvLookup& env) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
    return std::filesystem::path(*x);
  }
  if (auto h = env("HOME"); h && !h->empty()) {
    return std::filesystem::path(*h) / ".config";
  }
  return make_error("neither XDG_CONFIG_HOME nor HOME is set");
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  if (auto t = env("TMPDIR"); t && !t->empty() && (*t)[0] == '/') {
    return std::filesystem::path(*t);
  }
  return "/tmp";
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  return append_to_file(path, [&] { return std::string(bytes); });
}

bool append_to_file(const std::filesystem::path& path,
                    const std::function<std::string()>& make_bytes) {
  // O_APPEND puts each write at the current end of the file, even with other writers. If the open
  // fails, make_bytes is not called.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const std::string bytes = make_bytes();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

std::string os_error_text(int err) {
  // For ENOENT this gives "No such file or directory (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return make_error(os_error_text(EIO));  // no progress: never loop on it
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWrite& how) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  // The process id separates processes and the counter separates calls: "a.json" becomes
  // "a.json.tmp-42-0", then "a.json.tmp-42-1". Staying in the same folder keeps the rename on one
  // file system.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(how.create_mode));
  if (fd < 0) return make_error(os_error_text(errno));
  // err is taken by value, so errno is read before close and unlink can change it.
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(os_error_text(err));
  };
  // fchmod ignores the umask, unlike the mode given to open. A failure here does not stop the
  // write.
  if (how.exact_mode) (void)::fchmod(fd, static_cast<mode_t>(*how.exact_mode));
  if (auto r = write_all(fd, bytes); !r) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  }
  // Syncing before the rename keeps a crash from leaving the final name on unwritten data.
  if (how.durable && ::fsync(fd) != 0) return fail(errno, true);
  // After close the descriptor is not closed again, even on failure, as its number may already
  // belong to another file.
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, false);
  return {};
}

}  // namespace tavrine
