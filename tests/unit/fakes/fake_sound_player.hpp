#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound_player.hpp"

namespace tavrine::testing {

// Records what it was asked to play: "file:{path}" or "alias:{name}".
class FakeSoundPlayer : public SoundPlayer {
 public:
  void play_file(const std::string& path) override;
  void play_alias(const std::string& alias) override;
  std::vector<std::string> played() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> played_;
};

}  // namespace tavrine::testing
