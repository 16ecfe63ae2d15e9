#pragma once
// The global hotkey on an X server: passive key grabs on the root window, made on
// an X connection of the facility's own. Presses are read from that connection in
// the default GLib main context (the event-loop thread); releases are found by
// polling the keyboard state every 50 ms on the facility's own thread while a key
// is down, and delivered from there.
#include <memory>
#include <string>

#include "platform/hotkey.hpp"

namespace tavrine {

// Null when no X display can be opened or it lacks the keyboard extension;
// `reason`, when given, then says why.
std::shared_ptr<HotkeyFacility> make_x11_hotkeys(std::string* reason = nullptr);

}  // namespace tavrine
