#pragma once
// The platform facilities the core reaches through the shell, each behind an
// interface of its own (declared in its own header). A facility a build lacks is
// null; the code that needs it says so with a clear error. The paste
// coordinator is always there: the paste, the keyboard and the hotkey share it.
#include <memory>

#include "platform/paste_coordinator.hpp"

namespace tavrine {

class Opener;
class AudioHost;
class SoundPlayer;
class HotkeyFacility;
class Clipboard;
class Keyboard;
class UpdateFacility;

struct Facilities {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<AudioHost> audio;
  std::shared_ptr<SoundPlayer> sounds;
  std::shared_ptr<HotkeyFacility> hotkeys;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<UpdateFacility> updater;
  std::shared_ptr<PasteCoordinator> paste_coordinator = std::make_shared<PasteCoordinator>();
};

}  // namespace tavrine
