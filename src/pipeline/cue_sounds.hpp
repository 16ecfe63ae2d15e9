#pragma once
// The cue sounds: one WAV file per cue under "sounds" in the resource folder.
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace tavrine {

// Returns as soon as the player has the sound; never reports a failure. A missing
// file plays the system's "SystemAsterisk" sound and writes a debug-log line.
void play_sound(const ShellHandle& app, std::string_view cue);

// The last sound name handed to the player (a path or "SystemAsterisk").
std::string last_sound_name();

}  // namespace tavrine
