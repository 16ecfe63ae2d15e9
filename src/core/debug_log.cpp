#include "core/debug_log.hpp"

#include "base/folders.hpp"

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
