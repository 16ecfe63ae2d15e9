#pragma once
// Simulated keys on an X server through the XTEST extension. Every session has an
// X connection of its own, closed with the session. V is the key that types "v"
// in the active layout; where that has none (Arabic, say), the key at the V
// position of the keyboard, lent v and V where it has neither. Only where the
// keyboard description names no such key either is a spare key code lent v.
// A lent key gets its old mapping back when the session closes.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/keyboard.hpp"
#include "platform/paste_coordinator.hpp"

namespace tavrine::linux_shell {

// Fails, saying why, when no X display can be opened or it lacks XTEST. Gives
// back a key that an earlier run lent and left lent (it was killed). A
// session's Control is told to paste (the hotkey grabs with it meanwhile).
Result<std::shared_ptr<Keyboard>> make_xtest_keyboard(std::shared_ptr<PasteCoordinator> paste);

// Where a key lent for a paste is recorded for the next start, when that is
// not $XDG_RUNTIME_DIR (a line for the debug log).
std::optional<std::string> lent_key_record_note();

// Gives back a key lent now, if it still holds what it was given; for every
// way the process ends.
void give_back_lent_keys();

}  // namespace tavrine::linux_shell
