#include "core/debug_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/folders.hpp"

namespace tavrine {

namespace {

// A folder of this user's own in the temporary folder, private to them: what
// another user planted at that name (a link, a file, a folder of theirs) is
// never written through. Empty where it cannot be had.
std::filesystem::path private_temp_folder() {
  const uid_t uid = ::getuid();
  const auto dir = temp_dir() / ("tavrine-" + std::to_string(uid));
  (void)::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

}  // namespace

std::filesystem::path log_folder(const ShellHandle& app) {
  auto dir = app->app_config_dir();
  return dir ? *dir : private_temp_folder();
}

std::string log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(duration_cast<milliseconds>(since).count());
}

void append_log_line(const std::filesystem::path& folder, const std::string& msg,
                     std::chrono::system_clock::time_point (*clock)()) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The clock is read once the file is open, just before the line goes out.
  (void)append_to_file(folder / "debug.log", [&] {
    std::string line = log_timestamp(clock());
    line.reserve(line.size() + msg.size() + 2);
    line += ' ';
    line += msg;
    line += '\n';
    return line;
  });
}

void log_debug(ShellHandle app, std::string msg) {
  append_log_line(log_folder(app), msg, &std::chrono::system_clock::now);
}

}  // namespace tavrine
