/*
 * Formats one line about a capture and appends it to a log file below HOME. The path is settled
 * first, so without a usable HOME no line is built. Otherwise the line is stamped with the time of
 * the append, not of the recording.
 */
#include "pipeline/capture_stats.hpp"

#include <cmath>
#include <cstdio>

#include "base/folders.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/debug_log.hpp"

namespace tavrine {

namespace {
std::string fixed5(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Room for the largest float: 39 digits before the point, plus sign, point, 5 decimals and the
  // terminator make 47 bytes.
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
  (void)append_to_file(*path, capture_stats_line(std::chrono::system_clock::now(), mono_samples,
                                                 rms, sample_rate, channels));
}

}  // namespace tavrine
