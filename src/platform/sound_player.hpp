#pragma once
// Asynchronous playback of a short sound: a file, or a system sound named by its
// Windows alias. Both calls return at once; the sound plays in the background and
// a sound that cannot be played is silence.
#include <string>

namespace tavrine {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // A new sound cuts the one still playing, as PlaySound does.
  virtual void play_file(const std::string& path) = 0;
  virtual void play_alias(const std::string& alias) = 0;
};

}  // namespace tavrine
