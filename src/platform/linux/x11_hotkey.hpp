#pragma once
// The global hotkey on an X server: passive key grabs on the root window, made on
// an X connection of the facility's own. Presses are read from that connection in
// the default GLib main context (the event-loop thread); releases are found by
// polling the keyboard state every 50 ms on the facility's own thread while a key
// is down, and delivered from there.
#include <memory>

#include "base/result.hpp"
#include "platform/hotkey.hpp"
#include "platform/paste_coordinator.hpp"

namespace tavrine::linux_shell {

// Fails, saying why, when no X display can be opened or it lacks the keyboard
// extension. While the paste's Control is down (paste tells it) a press of a
// shortcut carries Control, which the grab of the shortcut alone lets through
// to the focused window; so every shortcut without Control is grabbed with it
// too until every down has had its up.
Result<std::shared_ptr<HotkeyFacility>> make_x11_hotkeys(
    const std::shared_ptr<PasteCoordinator>& paste);

}  // namespace tavrine::linux_shell
