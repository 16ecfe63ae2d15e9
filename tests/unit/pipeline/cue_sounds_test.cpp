/*
 * Checks how a cue name turns into a sound. A name with a matching wav under the shell's resource
 * folder plays by its full path; otherwise the system alias plays and a line goes to the debug
 * log. The tests call play_sound on a fake shell, then compare the fake player's record,
 * last_sound_name() and the log.
 */
#include "pipeline/cue_sounds.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_shell.hpp"
#include "fakes/fake_sound_player.hpp"

namespace tavrine {
namespace {

using testing::FakeSoundPlayer;

class CueSoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->facilities().sounds = sounds_;
    std::filesystem::create_directories(shell_->resource_dir / "sounds");
    testing::write_file(shell_->resource_dir / "sounds" / "hold.wav", "RIFF");
  }
  std::string log() const {
    // With the error_code overload a missing log is no exception: it reads as "", which is what a
    // resolved cue leaves behind.
    std::error_code ec;
    auto p = shell_->config_dir() / "debug.log";
    return std::filesystem::exists(p, ec) ? testing::read_file(p) : std::string();
  }

  std::shared_ptr<testing::FakeShell> shell_ = testing::make_fake_shell();
  std::shared_ptr<FakeSoundPlayer> sounds_ = std::make_shared<FakeSoundPlayer>();
};

TEST_F(CueSoundsTest, ABundledFilePlaysByItsResolvedPath) {
  play_sound(shell_, "hold");
  const std::string path = (shell_->resource_dir / "sounds" / "hold.wav").string();
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"file:" + path});
  EXPECT_EQ(last_sound_name(), path);
  EXPECT_EQ(log(), "");
}

TEST_F(CueSoundsTest, AnythingThatDoesNotResolveToAFileTakesTheSystemSound) {
  // The explicit length 6 keeps the NUL and the x; without it the string would end at the NUL and
  // be plain "hold", which does resolve.
  const std::string cues[] = {"tap", "Hold", "hold ", "a/b", "../hold", std::string("hold\0x", 6),
                              ""};
  for (const auto& cue : cues) play_sound(shell_, cue);
  EXPECT_EQ(sounds_->played(), std::vector<std::string>(std::size(cues), "alias:SystemAsterisk"));
  EXPECT_EQ(last_sound_name(), "SystemAsterisk");
  const std::string log_text = log();
  EXPECT_NE(log_text.find(
                " play_sound: bundled wav 'tap' unresolved \xE2\x80\x94 SystemAsterisk fallback\n"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("bundled wav 'a/b' unresolved"), std::string::npos);
  // Seven cues, seven newlines: each fallback writes exactly one line, repeated or not.
  EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), static_cast<long>(std::size(cues)));
}

TEST_F(CueSoundsTest, AFolderNamedLikeTheCueCountsAsFound) {
  std::filesystem::create_directories(shell_->resource_dir / "sounds" / "odd.wav");
  play_sound(shell_, "odd");
  EXPECT_EQ(sounds_->played().at(0).rfind("file:", 0), 0u);
}

}  // namespace
}  // namespace tavrine
