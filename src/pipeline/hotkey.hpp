#pragma once
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace tavrine {

// Parses and registers the accelerator with a fresh press/release handler.
Result<void> register_hotkey(const ShellHandle& app, const std::string& accelerator);
std::string platform_default_hotkey();

// Changes the stored hotkey: the new one is registered before the old one is
// released; an unchanged text does nothing; a refusal changes nothing.
Result<void> set_hotkey(const ShellHandle& app, const std::string& hotkey);

// The process-wide slot behind `hotkey_status`.
void set_hotkey_error(std::optional<std::string> text);
std::optional<std::string> hotkey_status();

}  // namespace tavrine
