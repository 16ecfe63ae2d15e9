#pragma once
// The core's one log writer: one line per call appended to debug.log beside config.json.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace tavrine {

// Appends "{ms since epoch} {msg}\n". Every failure is silent.
void log_debug(ShellHandle app, std::string msg);

// The folder debug.log lives in: the settings folder, else a private folder of
// this user's in the temporary folder ("tavrine-{uid}"), else none (empty).
std::filesystem::path log_folder(const ShellHandle& app);

// Milliseconds since the epoch in decimal; a clock before the epoch gives "0".
std::string log_timestamp(std::chrono::system_clock::time_point now);

// One log write at a given time into a given folder.
void append_log_line(const std::filesystem::path& folder, const std::string& msg,
                     std::chrono::system_clock::time_point (*clock)());

}  // namespace tavrine
