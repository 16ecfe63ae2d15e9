#pragma once
// Simulated keys on an X server through the XTEST extension. Every session has an
// X connection of its own, closed with the session. V is the key that types "v"
// in the active layout; where that has none (Arabic, say), the key at the V
// position of the keyboard. Only where the keyboard description names no such
// key either is a spare key code mapped to v for the session, and given back its
// old mapping when the session closes.
#include <memory>

#include "base/result.hpp"
#include "platform/keyboard.hpp"

namespace tavrine::linux_shell {

// Fails, saying why, when no X display can be opened or it lacks XTEST.
Result<std::shared_ptr<Keyboard>> make_xtest_keyboard();

}  // namespace tavrine::linux_shell
