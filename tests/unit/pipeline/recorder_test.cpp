/*
 * Runs recorder_thread on a thread of its own and drives it through its command channel, with a
 * fake audio host in place of a device. Tests set up the host, send a start, push chunks or
 * errors, flush, and then look at the shared buffer or at the reply to a stop. Stop and buffer
 * requests carry their own reply channel, and commands are served in the order sent, which is what
 * lets one request prove that an earlier one is done. Captures that hold audio may also leave a
 * statistics line below a temporary HOME.
 */
#include "pipeline/recorder.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <thread>

#include "fakes/fake_audio.hpp"
#include "fakes/fake_shell.hpp"
#include "pipeline/audio_math.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioHost;
using testing::FakeChunkF32;
using testing::FakeChunkI16;
using testing::FakeError;
using testing::TempDir;

// Base64 text is longer than what it encodes, so a buffer of the text's size is large enough and
// is cut to the decoded length afterwards. Bad input marks the test as failed but does not end it.
std::vector<uint8_t> decode_b64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not standard base64";
  }
  out.resize(len);
  return out;
}

// Needs at least a whole header in wav. The samples are copied rather than read in place because a
// byte buffer promises no int16_t alignment, and they come out right on a little-endian host.
std::vector<int16_t> wav_samples(const std::vector<uint8_t>& wav) {
  std::vector<int16_t> s((wav.size() - kWavHeaderBytes) / 2);
  std::memcpy(s.data(), wav.data() + kWavHeaderBytes, s.size() * 2);
  return s;
}

// A recorder thread on a fake audio host, with HOME pointing into a temporary folder.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = rt::make_channel<RecorderCommand>();
    tx_ = std::make_unique<RecorderTx>(std::move(tx));
    auto env = [home = home_.path().string(),
                this](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME" && home_set_) return home;
      return std::nullopt;
    };
    // The receiver is moved into the lambda, which has to be mutable so that it can be moved on
    // into the recorder. The audio host is shared, so the tests can steer it while the thread
    // runs.
    thread_ = std::thread([audio = audio_, rx = std::move(rx), env]() mutable {
      recorder_thread(audio, std::move(rx), env);
    });
  }
  void TearDown() override {
    // Dropping the sender closes the channel, which is what ends the recorder's loop; a join
    // before this would wait forever.
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // A start, then a buffer request: the recorder answers it only once the start is
  // done, so the stream exists (or has failed) when this returns.
  void start() {
    ASSERT_TRUE(tx_->send(RecorderCommand::Start{}).ok());
    (void)buffer();
  }
  // Two layers of failure fold into one here: no reply within 60 s becomes a "no reply" error,
  // while an answer is passed on as it is, be it a recording or the recorder's own error.
  StopReply stop() {
    auto [reply_tx, reply_rx] = rt::make_channel<StopReply>();
    EXPECT_TRUE(tx_->send(RecorderCommand::Stop{std::move(reply_tx)}).ok());
    auto r = reply_rx.recv_timeout(60s);
    if (!r) return make_error("no reply: " + r.error());
    return std::move(*r);
  }
  BufferReply buffer() {
    auto [reply_tx, reply_rx] = rt::make_channel<BufferReply>();
    EXPECT_TRUE(tx_->send(RecorderCommand::GetBuffer{std::move(reply_tx)}).ok());
    auto r = reply_rx.recv_timeout(60s);
    EXPECT_TRUE(r.ok());
    return r ? std::move(*r) : std::nullopt;
  }
  // A stop that succeeds gives the text "a recording", so a comparison with an expected error
  // fails with a readable message.
  std::string stop_error() {
    auto r = stop();
    return r ? "a recording" : r.error();
  }
  std::filesystem::path stats_dir() const {
    return home_.path() / "Library" / "Application Support" / "com.tavrine.app";
  }

  std::shared_ptr<FakeAudioHost> audio_ = std::make_shared<FakeAudioHost>();
  TempDir home_;
  // Read by the env lambda on the recorder thread while a test changes it, hence atomic.
  std::atomic<bool> home_set_{true};
  std::unique_ptr<RecorderTx> tx_;
  std::thread thread_;
};

TEST_F(RecorderTest, StopWithoutACaptureAnswersNotRecording) {
  EXPECT_EQ(stop_error(), "not recording");
  // The capture needs a sample, because stopping an empty one answers with an error as well.
  audio_->script({FakeChunkF32{{0.5f}}});
  start();
  audio_->flush();
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(stop_error(), "not recording");
  EXPECT_FALSE(buffer().has_value());
}

TEST_F(RecorderTest, StartWhileRecordingDropsTheOldCaptureAndHandsOutTheNewBuffer) {
  start();
  audio_->push(FakeChunkF32{{0.1f, 0.2f}});
  audio_->flush();
  auto old = buffer();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->buffer->size(), 2u);

  start();
  EXPECT_EQ(audio_->drops(), 1);
  EXPECT_EQ(audio_->live_streams(), 1);
  auto fresh = buffer();
  ASSERT_TRUE(fresh.has_value());
  // The old handle still keeps its buffer alive, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(fresh->buffer, old->buffer);
  EXPECT_EQ(fresh->buffer->size(), 0u);
  audio_->push(FakeChunkF32{{0.3f}});
  audio_->flush();
  EXPECT_EQ(old->buffer->size(), 2u);  // the holder keeps what it has; it no longer grows
  EXPECT_EQ(fresh->buffer->size(), 1u);

  auto rec = stop();
  ASSERT_TRUE(rec.ok());
  EXPECT_DOUBLE_EQ(rec->duration_s, 1.0 / 16000);  // only the new capture's sample
}

// The stop after a start that failed answers with the microphone's error and
// its cause, once; the stop after that one "not recording".
TEST_F(RecorderTest, AStartThatCannotOpenTheDeviceLeavesTheRecorderIdle) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioHost&)> arrange;
    std::string stderr_text;
    std::string stop_text;
  };
  // The escaped bytes are the UTF-8 form of a long dash. In these rows the cause follows it, while
  // a missing device gives kMicAccessText alone.
  const std::string mic = "mic access needed \xE2\x80\x94 ";
  const Case cases[] = {
      {"no device", [](FakeAudioHost& a) { a.set_device_present(false); }, "", kMicAccessText},
      {"configuration unreadable", [](FakeAudioHost& a) { a.set_config_fails(true); }, "",
       mic + "fake: no configuration"},
      {"build fails", [](FakeAudioHost& a) { a.set_build_fails(true); }, "",
       mic + "fake: cannot build"},
      {"unsigned 8-bit",
       [](FakeAudioHost& a) {
         a.set_config({1, 16000, SampleFormat::U8});
       },
       "unsupported sample format: U8\n", mic + "unsupported sample format: U8"},
      {"64-bit float",
       [](FakeAudioHost& a) {
         a.set_config({2, 48000, SampleFormat::F64});
       },
       "unsupported sample format: F64\n", mic + "unsupported sample format: F64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous row arranged, since the host and the recorder thread are shared by
    // the whole table.
    audio_->reset();
    c.arrange(*audio_);
    ::testing::internal::CaptureStderr();
    // Returns after the recorder has answered, so whatever the failed start prints is written
    // before the captured text is read.
    start();
    const bool idle = !buffer().has_value();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_TRUE(idle);
    EXPECT_EQ(stop_error(), c.stop_text);
    EXPECT_EQ(stop_error(), "not recording");
    EXPECT_EQ(audio_->live_streams(), 0);
  }
}

TEST_F(RecorderTest, AnEmptyCaptureAnswersByWhetherTheMicrophoneIsThere) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioHost&)> before_stop;
    std::string text;
  };
  const Case cases[] = {
      {"device present", [](FakeAudioHost&) {}, "no audio captured"},
      {"device gone", [](FakeAudioHost& a) { a.set_device_present(false); },
       "mic access needed \xE2\x80\x94 System Settings \xE2\x86\x92 Privacy \xE2\x86\x92 "
       "Microphone"},
      {"configuration denied", [](FakeAudioHost& a) { a.set_config_fails(true); },
       "mic access needed \xE2\x80\x94 System Settings \xE2\x86\x92 Privacy \xE2\x86\x92 "
       "Microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio_->reset();
    start();
    // Proves that the start worked, so the error below comes from the check made at the stop and
    // not from a failed opening.
    ASSERT_TRUE(buffer().has_value());
    c.before_stop(*audio_);
    EXPECT_EQ(stop_error(), c.text);
    EXPECT_EQ(audio_->live_streams(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(stats_dir()));
}

// Were the stream thrown away when playing fails, the stop would not find an empty capture and its
// answer would differ.
TEST_F(RecorderTest, AStreamThatDoesNotPlayIsStillStored) {
  audio_->set_play_fails(true);
  start();
  EXPECT_TRUE(buffer().has_value());
  EXPECT_EQ(stop_error(), "no audio captured");
}

TEST_F(RecorderTest, NoDeviceFormatAppendsAnything) {
  for (InputConfig cfg :
       {InputConfig{0, 48000, SampleFormat::F32}, InputConfig{2, 0, SampleFormat::F32},
        InputConfig{0, 0, SampleFormat::I16}}) {
    SCOPED_TRACE(std::to_string(cfg.channels) + " ch, " + std::to_string(cfg.sample_rate) + " Hz");
    audio_->set_config(cfg);
    // Float and 16-bit chunks are both offered under each configuration, so a zero channel count
    // or rate has to keep out either kind.
    audio_->script({FakeChunkF32{{0.5f, 0.5f}}, FakeChunkI16{{100, 200}}});
    start();
    audio_->flush();
    auto h = buffer();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->buffer->size(), 0u);
    EXPECT_EQ(stop_error(), "no audio captured");
  }
}

TEST_F(RecorderTest, SixteenBitSamplesBecomeExactFloatsAndComeBackAtTheStop) {
  audio_->set_config({1, 16000, SampleFormat::I16});
  start();
  audio_->push(FakeChunkI16{{-32768, 0, 32767, 16384}});
  audio_->flush();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->sample_rate, 16000u);
  EXPECT_EQ(h->channels, 1u);
  // Each value is divided by 32768: -32768 gives exactly -1, and 32767 gives 0.999969482421875.
  EXPECT_EQ(h->buffer->copy(), (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f, 0.5f}));
  auto rec = stop();
  ASSERT_TRUE(rec.ok());
  // The way back scales by 32767 and cuts the fraction, so the trip is not lossless: -1 gives
  // -32767, 32767 returns as 32766, and 0.5 gives 16383.
  EXPECT_EQ(wav_samples(decode_b64(rec->b64)), (std::vector<int16_t>{-32767, 0, 32766, 16383}));
}

// Ninety seconds at 16 kHz are 1,440,000 samples. After the first chunk 1,439,999 are held, one
// short, so the next ten go in whole and make 1,440,009; the last chunk then finds the limit
// reached.
TEST_F(RecorderTest, TheLimitTakesWholeChunksUntilNinetySecondsAreHeld) {
  audio_->set_config({1, 16000, SampleFormat::F32});
  start();
  audio_->push(FakeChunkF32{std::vector<float>(1'439'999, 0.25f)});
  audio_->push(FakeChunkF32{std::vector<float>(10, 0.25f)});  // under the limit: whole
  audio_->push(FakeChunkF32{std::vector<float>(1, 0.25f)});   // at the limit: dropped
  audio_->flush();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->buffer->size(), 1'440'009u);
  auto rec = stop();
  ASSERT_TRUE(rec.ok());
  // The nine samples beyond the limit stay in the audio but do not show in the duration.
  EXPECT_EQ(rec->duration_s, 90.0);
  EXPECT_EQ(rec->mime, "audio/wav");
  // 1,440,009 samples at 16 kHz, one WAV sample each.
  EXPECT_EQ(decode_b64(rec->b64).size(), 44u + 2 * 1'440'009u);
}

TEST_F(RecorderTest, OneSecondOfStereoAtFortyEightKilohertz) {
  // The statistics line is written only into a folder that already exists.
  std::filesystem::create_directories(stats_dir());
  audio_->set_config({2, 48000, SampleFormat::F32});
  std::vector<float> stereo(96'000);
  for (size_t i = 0; i < stereo.size(); ++i) {
    // A ramp from -1 to 1 in steps of 0.001: i = 0 gives -1, 1000 gives 0 and 2000 gives 1. The
    // remainder is made signed before the subtraction, which would wrap in size_t.
    stereo[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1000.0f;
  }
  const auto t0 = std::chrono::steady_clock::now();
  start();
  // 1920 floats are 960 stereo frames, and 96,000 divides into exactly 50 such chunks, so the last
  // range stops at the end of the vector.
  for (size_t off = 0; off < stereo.size(); off += 1920) {  // 20 ms chunks
    audio_->push(FakeChunkF32{{stereo.begin() + off, stereo.begin() + off + 1920}});
  }
  audio_->flush();
  auto rec = stop();
  const auto since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->duration_s, 1.0);
  EXPECT_GT(rec->wall_s, 0.0);
  EXPECT_LE(rec->wall_s, since_start.count());  // measured from the start, not before it

  const auto wav = decode_b64(rec->b64);
  // One second at 16 kHz is 16,000 samples of two bytes, plus the 44-byte header.
  ASSERT_EQ(wav.size(), 32'044u);
  const auto mono = downmix_to_mono(stereo, 2);
  const auto pcm = wav_samples(wav);
  ASSERT_EQ(pcm.size(), 16'000u);
  // Going from 48 to 16 kHz takes every third mixed sample, without filtering or averaging.
  for (size_t k = 0; k < pcm.size(); ++k) ASSERT_EQ(pcm[k], sample_to_i16(mono[3 * k])) << k;

  const std::string line = testing::read_file(stats_dir() / "debug.log");
  const std::string rms = [&] {
    char b[32];
    std::snprintf(b, sizeof b, "%.5f", static_cast<double>(mono_rms(mono)));
    return std::string(b);
  }();
  // The logged count is of mixed mono samples, 96,000 / 2, while sr and ch describe the device.
  const std::string tail = " CAPTURE 48000 samples rms=" + rms + " sr=48000 ch=2\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
}

TEST_F(RecorderTest, TheStatisticsLineNeedsHomeAndItsFolder) {
  audio_->script({FakeChunkF32{{0.5f}}});
  start();
  audio_->flush();
  ASSERT_TRUE(stop().ok());  // the folder is missing: no line, no folder
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Library"));

  home_set_ = false;
  // With the folder now in place, the unset HOME is the one reason left for no line to appear.
  std::filesystem::create_directories(stats_dir());
  audio_->script({FakeChunkF32{{0.5f}}});
  start();
  audio_->flush();
  ASSERT_TRUE(stop().ok());  // HOME unset: nothing is touched
  EXPECT_FALSE(std::filesystem::exists(stats_dir() / "debug.log"));
}

TEST_F(RecorderTest, TheStopDropsTheStreamBeforeItCopies) {
  // The stream's last buffer arrives while it is torn down; a copy taken first
  // would lose it.
  audio_->set_final_event(FakeChunkF32{std::vector<float>(8000, 0.5f)});
  audio_->script({FakeChunkF32{std::vector<float>(8000, 0.5f)}});
  start();
  audio_->flush();
  auto rec = stop();
  ASSERT_TRUE(rec.ok());
  // 8000 scripted and 8000 final samples make one second at 16 kHz; without the final event it
  // would be 0.5.
  EXPECT_EQ(rec->duration_s, 1.0);
}

// The last error is kept outside the fixture, so one left by an earlier test is taken away first.
// Peeking leaves the error in place, taking empties it, and a later error replaces an earlier one.
TEST_F(RecorderTest, StreamErrorsAreKeptForTheFinishStepAndTheCaptureGoesOn) {
  (void)take_last_capture_error();
  start();
  ::testing::internal::CaptureStderr();
  audio_->push(FakeError{"device unplugged"});
  audio_->push(FakeChunkF32{{0.5f}});
  audio_->push(FakeError{"overrun"});
  audio_->flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "fakeaudio error: device unplugged\nfakeaudio error: overrun\n");
  EXPECT_EQ(peek_last_capture_error(), "overrun");
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(take_last_capture_error(), "overrun");  // the stop leaves it for the finish step
  EXPECT_EQ(take_last_capture_error(), std::nullopt);

  start();
  audio_->push(FakeError{"again"});
  audio_->flush();
  start();  // a start empties it
  EXPECT_TRUE(buffer().has_value());
  EXPECT_EQ(peek_last_capture_error(), std::nullopt);
}

TEST_F(RecorderTest, AnErrorStormDoesNotStopTheRecorderServing) {
  start();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) audio_->push(FakeError{"storm " + std::to_string(i)});
  audio_->push(FakeChunkF32{{0.5f, 0.5f}});
  // The recorder answers while the storm is still being delivered.
  EXPECT_TRUE(buffer().has_value());
  audio_->flush();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(peek_last_capture_error(), "storm 1999");
  auto rec = stop();
  ASSERT_TRUE(rec.ok());
  EXPECT_DOUBLE_EQ(rec->duration_s, 2.0 / 16000);
}

TEST_F(RecorderTest, AnAnswerNobodyWaitsForIsDropped) {
  audio_->script({FakeChunkF32{{0.5f}}});
  start();
  audio_->flush();
  {
    auto [reply_tx, reply_rx] = rt::make_channel<StopReply>();
    { auto gone = std::move(reply_rx); }
    // The reply's receiver is already destroyed, so the recorder's answer cannot be delivered. The
    // next stop is served by the same thread, which shows that it survived.
    ASSERT_TRUE(tx_->send(RecorderCommand::Stop{std::move(reply_tx)}).ok());
  }
  EXPECT_EQ(stop_error(), "not recording");  // the capture is gone all the same
}

TEST_F(RecorderTest, ClosingTheLastSenderStopsTheCaptureAndEndsTheThread) {
  start();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(audio_->live_streams(), 1);
  tx_.reset();
  // The stream is torn down on the recorder thread, so the checks below have to wait for its end.
  // TearDown then finds nothing left to join.
  thread_.join();
  EXPECT_EQ(audio_->live_streams(), 0);
  EXPECT_EQ(h->buffer.use_count(), 1);  // only the handle's reference is left
}

}  // namespace
}  // namespace tavrine
