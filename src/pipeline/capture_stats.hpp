#pragma once
// The capture-statistics line, appended below HOME for every stop that captured
// audio. It is separate from the debug log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/folders.hpp"

namespace tavrine {

inline constexpr const char* kCaptureStatsRelPath =
    "Library/Application Support/com.tavrine.app/debug.log";

// "{ms} CAPTURE {n} samples rms={:.5} sr={} ch={}\n"
std::string capture_stats_line(std::chrono::system_clock::time_point now, uint64_t mono_samples,
                               float rms, uint32_t sample_rate, uint16_t channels);

// The file below HOME, or nothing when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> capture_stats_path(const EnvLookup& env);

// Appends the line; creates the file but never a folder; every failure is silent.
void append_capture_stats(const EnvLookup& env, uint64_t mono_samples, float rms,
                          uint32_t sample_rate, uint16_t channels);

}  // namespace tavrine
