#pragma once
// Cue playback through libcanberra (its PulseAudio backend), on a thread of its
// own so that no caller ever waits on the sound server.
#include <memory>

#include "platform/sound_player.hpp"

namespace tavrine::linux_shell {

std::shared_ptr<SoundPlayer> make_canberra_sound_player();

}  // namespace tavrine::linux_shell
