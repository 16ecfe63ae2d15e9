#pragma once
// Simulated keys on an X server through the XTEST extension. Every session has an
// X connection of its own, closed with the session. Where the active layout has
// no key for "v" (Arabic alone, say), a spare key code is mapped to v for the
// session and given back its old mapping when the session closes.
#include <memory>
#include <string>

#include "platform/keyboard.hpp"

namespace tavrine {

// Null when no X display can be opened or it lacks XTEST; `reason`, when given,
// then says why.
std::shared_ptr<Keyboard> make_xtest_keyboard(std::string* reason = nullptr);

}  // namespace tavrine
