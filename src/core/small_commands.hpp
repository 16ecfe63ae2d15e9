#pragma once
#include <cstdint>
#include <string>

#include "platform/shell.hpp"

namespace tavrine {

inline constexpr const char* kMicPrivacySettings = "ms-settings:privacy-microphone";

// Hands the target to the default handler; whether it opened is not looked at.
void open_url(const ShellHandle& app, const std::string& url);
void open_mic_settings(const ShellHandle& app);

Result<void> save_mic_pos(const ShellHandle& app, int32_t x, int32_t y);
Result<void> set_mic_button(const ShellHandle& app, bool on);

}  // namespace tavrine
