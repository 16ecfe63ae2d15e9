#pragma once
#include <optional>
#include <string>

#include "platform/hotkey.hpp"
#include "platform/shell.hpp"

namespace tavrine {

// Parses and registers the accelerator with a fresh press/release handler.
Result<void> register_hotkey(const ShellHandle& app, const std::string& accelerator);
std::string platform_default_hotkey();

inline constexpr const char* kPasteChordRefused =
    "Control+V is the paste's own shortcut: choose another";

// Changes the hotkey: the new one is registered, written to config.json, and
// only then is the one this process holds released (whatever the file said),
// so a refusal or a failed write leaves exactly the old one registered. The
// key already held changes nothing but, where needed, the file's text.
// Control+V, which the paste sends, is refused.
Result<void> set_hotkey(const ShellHandle& app, const std::string& hotkey);

// The hotkey this process holds registered, if any.
std::optional<Shortcut> held_hotkey(const ShellHandle& app);

// The process-wide slot behind `hotkey_status`.
void set_hotkey_error(std::optional<std::string> text);
std::optional<std::string> hotkey_status();

}  // namespace tavrine
