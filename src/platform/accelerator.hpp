#pragma once
// Accelerator texts ("F9", "Control+Alt+Space") in a form every platform shares:
// split at every "+", each part trimmed, names compared without regard to case,
// any number of modifiers and exactly one key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {

// Shortcut::modifiers
inline constexpr uint32_t kModControl = 1u << 0;
inline constexpr uint32_t kModAlt = 1u << 1;
inline constexpr uint32_t kModShift = 1u << 2;
inline constexpr uint32_t kModSuper = 1u << 3;

// The canonical names of the keys an accelerator may name: "A"-"Z", "0"-"9",
// "F1"-"F24", "Numpad0"-"Numpad9", then the named keys ("Space", "Enter", "`", "-",
// ..., "NumpadDecimal"). Shortcut::key is a position in this list plus one.
std::span<const std::string> accelerator_key_names();
// The canonical name of Shortcut::key, or nothing for a key outside the list.
std::optional<std::string_view> accelerator_key_name(uint32_t key);

// An error reads "{kind} (\"{offending text}\")", for example
// `unknown key ("Hyperr")` or `no key ("Control+")`.
Result<Shortcut> parse_accelerator(std::string_view text);

// The canonical text: "Control", "Alt", "Shift", "Super" in that order, then the key.
std::string accelerator_text(const Shortcut& shortcut);

}  // namespace tavrine
