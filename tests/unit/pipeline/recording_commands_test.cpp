/*
 * Exercises the recording commands as a page would call them, through the router and down to a
 * recorder thread on a fake audio host. The fixture puts the recorder's sender into the shell's
 * state, where the commands find it, and a fake player notes which cue file was asked for. A start
 * answers before the recorder has acted on it, so tests that depend on the open stream call settle
 * first. The later tests call the functions directly, for a missing audio facility, unanswered
 * stops and the JSON form of a recording.
 */
#include "pipeline/recording_commands.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "core/config.hpp"
#include "fakes/fake_audio.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/fake_sound_player.hpp"
#include "pipeline/commands.hpp"
#include "pipeline/recording_json.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioHost;
using testing::FakeChunkF32;
using testing::FakeSoundPlayer;

const std::string kMicText =
    "mic access needed \xE2\x80\x94 System Settings \xE2\x86\x92 Privacy \xE2\x86\x92 Microphone";

// A fake shell with a recorder thread on a fake audio host, a fake sound player and
// the cue files in its resource folder, reached through the command router.
class RecordingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = testing::make_fake_shell();
    shell_->facilities().audio = audio_;
    shell_->facilities().sounds = sounds_;
    std::filesystem::create_directories(shell_->resource_dir / "sounds");
    // The tests compare the paths handed to the player, so the contents of these files need not be
    // playable.
    for (const char* cue : {"hold", "tap", "release"}) {
      testing::write_file(shell_->resource_dir / "sounds" / (std::string(cue) + ".wav"), "RIFF");
    }
    auto [tx, rx] = rt::make_channel<RecorderCommand>();
    // The shell's state shares this sender, so dropping the fixture's pointer would not close the
    // channel; stop_recorder closes it explicitly.
    tx_ = std::make_shared<RecorderTx>(std::move(tx));
    shell_->state().manage(tx_);
    thread_ = std::thread([audio = audio_, rx = std::move(rx)]() mutable {
      recorder_thread(audio, std::move(rx), [](const std::string&) { return std::nullopt; });
    });
  }
  void TearDown() override { stop_recorder(); }

  // May run twice, once in a test and again in TearDown: after the join the thread is no longer
  // joinable and the second call returns at once. Closing comes before joining because the closed
  // channel is what ends the recorder.
  void stop_recorder() {
    if (!thread_.joinable()) return;
    tx_->close();
    thread_.join();
  }

  // Turns the router's callback into a return value. The promise works whether the answer arrives
  // before dispatch_command returns or later from another thread.
  Answer call(const std::string& name, const std::string& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    PageCall c{name, Json::parse(args), [&p](Answer a) { p.set_value(std::move(a)); }};
    EXPECT_TRUE(dispatch_command(pipeline_commands(), shell_, c)) << name;
    return f.get();
  }

  // The start command does not wait for the recorder; a buffer request is answered
  // only after the start ahead of it is done.
  void settle() {
    auto [reply_tx, reply_rx] = rt::make_channel<BufferReply>();
    ASSERT_TRUE(tx_->send(RecorderCommand::GetBuffer{std::move(reply_tx)}).ok());
    ASSERT_TRUE(reply_rx.recv_timeout(60s).ok());
  }

  std::string sound_file(const char* cue) const {
    return "file:" + (shell_->resource_dir / "sounds" / (std::string(cue) + ".wav")).string();
  }

  std::shared_ptr<FakeAudioHost> audio_ = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeSoundPlayer> sounds_ = std::make_shared<FakeSoundPlayer>();
  std::shared_ptr<testing::FakeShell> shell_;
  std::shared_ptr<RecorderTx> tx_;
  std::thread thread_;
};

TEST_F(RecordingCommandsTest, StartPlaysTapOnlyForExactlyTapAndAnswersNull) {
  const struct {
    const char* args;
    const char* cue;
  } cases[] = {
      {R"({"cue": "tap"})", "tap"},
      {R"({"cue": "Tap"})", "hold"},
      {R"({"cue": "tap "})", "hold"},
      {R"({"cue": " tap"})", "hold"},
      {R"({"cue": "hold"})", "hold"},
      {R"({"cue": null})", "hold"},
      {R"({})", "hold"},
      {R"({"cue": ""})", "hold"},
  };
  // The player's list keeps growing over the rows, so each start must add exactly one entry, and
  // the newest one is compared.
  size_t played = 0;
  for (const auto& c : cases) {
    auto a = call("native_start_recording", c.args);
    ASSERT_TRUE(a.ok()) << c.args;
    EXPECT_EQ(a.value(), "null");
    auto got = sounds_->played();
    ASSERT_EQ(got.size(), ++played) << c.args;
    EXPECT_EQ(got.back(), sound_file(c.cue)) << c.args;
  }
  // Every start replaced the one before it.
  settle();
  EXPECT_EQ(call("native_stop_recording", "{}").error(), "no audio captured");
  // One stream was built per row, and the stop released the last of them.
  EXPECT_EQ(audio_->builds(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(audio_->live_streams(), 0);
}

TEST_F(RecordingCommandsTest, StartWithSoundsOffPlaysNothing) {
  Config c = default_config();
  c.sounds = false;
  // Written before the start, which takes the sound setting from the stored configuration.
  ASSERT_TRUE(write_config(shell_, c).ok());
  EXPECT_EQ(call("native_start_recording", R"({"cue": "tap"})").value(), "null");
  EXPECT_TRUE(sounds_->played().empty());
}

TEST_F(RecordingCommandsTest, ACueThatIsNotTextIsRefusedByTheRouter) {
  auto a = call("native_start_recording", R"({"cue": 5})");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(),
            "invalid args `cue` for command `native_start_recording`: invalid type: integer `5`, "
            "expected a string");
  // The refusal comes before the recorder is involved. A null cue, by contrast, is accepted and
  // plays the hold sound.
  EXPECT_EQ(audio_->builds(), 0);
}

TEST_F(RecordingCommandsTest, StopAnswersTheRecordingAsCompactJson) {
  audio_->set_config({2, 48000, SampleFormat::F32});
  // 96,000 floats in two channels are 48,000 frames, one second at 48 kHz, which the stop turns
  // into 16,000 samples or 32,044 bytes of WAV.
  audio_->script({FakeChunkF32{std::vector<float>(96'000, 0.25f)}});
  ASSERT_TRUE(call("native_start_recording", "{}").ok());
  settle();
  audio_->flush();
  auto a = call("native_stop_recording", "{}");
  ASSERT_TRUE(a.ok()) << a.error();
  const Json j = Json::parse(a.value());
  EXPECT_EQ(j["mime"], "audio/wav");
  // Both searches must hit the same place, which shows that the duration is written as 1.0 and not
  // 1, and that wall_s follows it without spaces.
  EXPECT_EQ(a.value().find("\"duration_s\":1.0,\"wall_s\":"), a.value().find("\"duration_s\""));
  EXPECT_EQ(a.value().rfind("{\"b64\":\"", 0), 0u);
  const std::string b64 = j["b64"];
  std::vector<uint8_t> wav(b64.size());
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(wav.data(), wav.size(), b64.c_str(), b64.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 32'044u);
  EXPECT_EQ(call("native_stop_recording", "{}").error(), "not recording");
}

// A start that cannot open the microphone still answers null; its error is held for the next stop
// and handed out once. The permission request, in contrast, tells at once whether a device with a
// readable configuration is there.
TEST_F(RecordingCommandsTest, WithoutAMicrophoneStartAnswersNullAndStopTheMicrophonesError) {
  audio_->set_device_present(false);
  EXPECT_EQ(call("request_mic_permission", "{}").value(), "false");
  EXPECT_EQ(call("native_start_recording", "{}").value(), "null");
  EXPECT_EQ(call("native_stop_recording", "{}").error(), kMicAccessText);
  EXPECT_EQ(call("native_stop_recording", "{}").error(), "not recording");
  audio_->set_device_present(true);
  EXPECT_EQ(call("request_mic_permission", "{}").value(), "true");
  audio_->set_config_fails(true);
  EXPECT_EQ(call("request_mic_permission", "{}").value(), "false");
}

TEST_F(RecordingCommandsTest, AMicrophoneLostDuringAnEmptyCaptureAsksForAccess) {
  ASSERT_TRUE(call("native_start_recording", "{}").ok());
  settle();
  // One build shows that the stream did open, so the microphone is lost during the capture and not
  // before it.
  ASSERT_EQ(audio_->builds(), 1);
  audio_->set_device_present(false);
  EXPECT_EQ(call("native_stop_recording", "{}").error(), kMicText);
}

// The cue must not sound for a recording that cannot begin, so a failed send has to end the start
// command before the player is reached.
TEST_F(RecordingCommandsTest, ARecorderThatIsGoneFailsBothCommandsAndPlaysNoSound) {
  stop_recorder();
  EXPECT_EQ(call("native_start_recording", R"({"cue": "tap"})").error(),
            "sending on a closed channel");
  EXPECT_EQ(call("native_stop_recording", "{}").error(), "sending on a closed channel");
  EXPECT_TRUE(sounds_->played().empty());
}

TEST(RecordingCommands, NoAudioFacilityMeansNoMicrophone) {
  auto shell = testing::make_fake_shell();
  EXPECT_FALSE(request_mic_permission(shell));
}

TEST(RecordingCommands, AStopNobodyAnswersTimesOutOrSeesTheReplyChannelClose) {
  auto [tx, rx] = rt::make_channel<RecorderCommand>();
  RecorderTx state(std::move(tx));
  // Nothing reads the channel: the wait runs out.
  EXPECT_EQ(native_stop_recording(state, 0ms).error(), "timed out waiting on channel");

  // A recorder that drops the request without answering.
  std::thread dropper([&rx] {
    // The stop that timed out left its command in the queue, so the first receive takes that one
    // and the second takes the stop now waiting. Destroying the latter drops its reply sender,
    // which closes the waiting side's channel.
    auto cmd = rx.recv();
    ASSERT_TRUE(cmd.has_value());  // the first stop, already queued
    cmd = rx.recv();
    ASSERT_TRUE(cmd.has_value());
  });
  // The limit is an hour so that the closed reply channel, and not the timeout, ends the wait.
  EXPECT_EQ(native_stop_recording(state, 1h).error(),
            "channel is empty and sending half is closed");
  dropper.join();
}

TEST(SerializeRecording, WritesTheKeysInOrderCompactly) {
  Recording r{"UklGRg==", "audio/wav", 90.0, 1.25};
  EXPECT_EQ(serialize_recording(r),
            R"({"b64":"UklGRg==","mime":"audio/wav","duration_s":90.0,"wall_s":1.25})");
  // JSON has no NaN, so null is written. 0.1 + 0.2 has to keep the digits that read back to the
  // same double, and a whole number such as 90.0 keeps its decimal point.
  r.wall_s = std::numeric_limits<double>::quiet_NaN();
  r.duration_s = 0.1 + 0.2;
  EXPECT_EQ(
      serialize_recording(r),
      R"({"b64":"UklGRg==","mime":"audio/wav","duration_s":0.30000000000000004,"wall_s":null})");
  r.mime = "a\"b";
  EXPECT_NE(serialize_recording(r).find(R"("mime":"a\"b")"), std::string::npos);
}

}  // namespace
}  // namespace tavrine
