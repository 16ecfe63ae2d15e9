#include "pipeline/capture_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "core/debug_log.hpp"
#include "platform/json_text.hpp"

namespace tavrine {

namespace {
std::string fixed5(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", static_cast<double>(v));
  return buf;
}
}  // namespace

std::string capture_stats_line(std::chrono::system_clock::time_point now, uint64_t mono_samples,
                               float rms, uint32_t sample_rate, uint16_t channels) {
  return log_timestamp(now) + " CAPTURE " + std::to_string(mono_samples) +
         " samples rms=" + fixed5(rms) + " sr=" + std::to_string(sample_rate) +
         " ch=" + std::to_string(channels) + "\n";
}

std::optional<std::filesystem::path> capture_stats_path(const EnvLookup& env) {
  auto home = env("HOME");
  // An empty HOME would name a file below the working folder.
  if (!home || home->empty() || !is_utf8(*home)) return std::nullopt;
  return std::filesystem::path(*home) / kCaptureStatsRelPath;
}

void append_capture_stats(const EnvLookup& env, uint64_t mono_samples, float rms,
                          uint32_t sample_rate, uint16_t channels) {
  auto path = capture_stats_path(env);
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = capture_stats_line(std::chrono::system_clock::now(), mono_samples, rms,
                                              sample_rate, channels);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace tavrine
