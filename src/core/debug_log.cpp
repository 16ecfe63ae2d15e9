#include "core/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.hpp"

namespace tavrine {

std::filesystem::path log_folder(const ShellHandle& app) {
  auto dir = app->app_config_dir();
  return dir ? *dir : temp_dir();
}

std::string log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(duration_cast<milliseconds>(since).count());
}

void append_log_line(const std::filesystem::path& folder, const std::string& msg,
                     std::chrono::system_clock::time_point (*clock)()) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto path = folder / "debug.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The line goes out in one write so lines of concurrent callers never interleave.
  std::string line = log_timestamp(clock());
  line.reserve(line.size() + msg.size() + 2);
  line += ' ';
  line += msg;
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void log_debug(ShellHandle app, std::string msg) {
  append_log_line(log_folder(app), msg, &std::chrono::system_clock::now);
}

}  // namespace tavrine
