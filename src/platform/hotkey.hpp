#pragma once
// The global-shortcut facility: parse an accelerator text, register and
// unregister it, and report press and release of the registered key.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace tavrine {

// A parsed accelerator: modifier bits and one key. The facilities here use the
// portable form of platform/accelerator.hpp, so a shortcut means the same key
// combination whatever the letter case or the aliases of the text it came from.
struct Shortcut {
  uint32_t modifiers = 0;
  uint32_t key = 0;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// An implementation hears of the paste's Control from the facilities'
// PasteCoordinator and keeps its shortcuts its own while Control is down.
class HotkeyFacility {
 public:
  virtual ~HotkeyFacility() = default;
  // An unparsable text gives the kind of failure and the offending text.
  virtual Result<Shortcut> parse_shortcut(const std::string& text) = 0;
  // Press arrives on the event-loop thread, release from the facility's own thread;
  // every press is followed by exactly one release. A shortcut registered again
  // while registered stacks: the newest handler hears it, and each unregister
  // takes back the oldest registration.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace tavrine
