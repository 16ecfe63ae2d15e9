/*
 * Logs each request as prefixed text in one list, so files and aliases keep their relative order;
 * nothing is played.
 */
#include "fakes/fake_sound_player.hpp"

namespace tavrine::testing {

void FakeSoundPlayer::play_file(const std::string& path) {
  std::lock_guard lock(mu_);
  played_.push_back("file:" + path);
}

void FakeSoundPlayer::play_alias(const std::string& alias) {
  std::lock_guard lock(mu_);
  played_.push_back("alias:" + alias);
}

std::vector<std::string> FakeSoundPlayer::played() const {
  std::lock_guard lock(mu_);
  return played_;
}

}  // namespace tavrine::testing
