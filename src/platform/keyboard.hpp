#pragma once
// Simulated key input into whatever has the keyboard focus. Keys are named by
// their Windows virtual-key codes (0x11 Control, 0x56 V); the implementation maps
// them to its own platform's keys.
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace tavrine {

inline constexpr uint16_t kVkControl = 0x11;
inline constexpr uint16_t kVkV = 0x56;

enum class KeyAction { Press, Release, Click };

// One use of the simulator; closing it (destruction) releases every key it
// pressed and did not release, and gives back a key it lent a symbol. A paste
// keeps it open until the target has fetched the text.
// A session tells the facilities' PasteCoordinator when its Control goes down
// and comes up again: a hotkey press meanwhile carries Control.
class KeyboardSession {
 public:
  virtual ~KeyboardSession() = default;
  virtual Result<void> key(uint16_t virtual_key, KeyAction action) = 0;
  // Whether the user holds down a modifier (Shift, Control, Alt, Super, AltGr)
  // that would turn the keys sent into another shortcut.
  virtual bool modifiers_held() { return false; }
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual Result<std::unique_ptr<KeyboardSession>> open() = 0;
};

}  // namespace tavrine
