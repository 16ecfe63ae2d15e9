#pragma once
// The global-shortcut facility: parse an accelerator text, register and
// unregister it, and report press and release of the registered key.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace tavrine {

// A parsed accelerator: modifier bits and one key, both the facility's own.
struct Shortcut {
  uint32_t modifiers = 0;
  uint32_t key = 0;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

class HotkeyFacility {
 public:
  virtual ~HotkeyFacility() = default;
  // An unparsable text gives the kind of failure and the offending text.
  virtual Result<Shortcut> parse_shortcut(const std::string& text) = 0;
  // Press arrives on the event-loop thread, release from the facility's own thread.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace tavrine
