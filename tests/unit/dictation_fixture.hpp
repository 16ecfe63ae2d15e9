#pragma once
// The dictation tests' rig: a fake shell with every managed state the flow uses,
// fake audio, sounds, clipboard and keyboard, the engine backend peer on
// loopback, and either the real recorder thread on the fake audio host or a
// scripted recorder that answers whatever a test needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "engine_server.hpp"
#include "fake_audio.hpp"
#include "fake_input.hpp"
#include "fake_shell.hpp"
#include "fake_sound_player.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/fsm.hpp"
#include "pipeline/recorder.hpp"
#include "pipeline/streaming.hpp"
#include "time_scale.hpp"

namespace tavrine::testing {

// Serves the recorder channel with scripted answers.
class ScriptedRecorder {
 public:
  explicit ScriptedRecorder(RecorderReceiver rx);
  ~ScriptedRecorder();

  struct StopScript {
    StopReply reply = make_error(kNotRecordingText);
    std::chrono::milliseconds delay{0};
    bool drop_reply = false;  // close the reply channel without answering
  };
  struct BufferScript {
    std::optional<CaptureHandle> handle;
    std::chrono::milliseconds delay{0};
  };

  // The next stop takes the first script; with none left it answers "not recording".
  void on_stop(StopScript s);
  // The n-th buffer request takes the n-th script; the last one repeats.
  void on_buffer(std::vector<BufferScript> scripts);
  // A recording of `seconds` of audio that took `wall` seconds.
  static Recording recording(double seconds, double wall, std::string b64 = "UklGRg==");

  int starts() const;
  int stops() const;
  int buffers() const;

 private:
  void run(RecorderReceiver rx);
  mutable std::mutex mu_;
  std::deque<StopScript> stops_script_;
  std::vector<BufferScript> buffer_script_;
  int starts_ = 0, stops_ = 0, buffers_ = 0;
  std::thread thread_;
};

class DictationTest : public ::testing::Test {
 public:
  enum class RecorderKind { Real, Scripted };

  void SetUp() override;
  void TearDown() override;

  // What SetUp starts: the real recorder and a plain engine peer, unless a
  // fixture says otherwise.
  virtual RecorderKind recorder_kind() const { return RecorderKind::Real; }
  virtual bool tls_engine() const { return false; }
  // Changes to the network settings before they are registered.
  virtual void configure_net(EngineNet&) {}

  Config config() const;
  void set_config(const std::function<void(Config&)>& change);

  // "tavrine://hud" payloads as their compact JSON text, in order.
  std::vector<std::string> huds() const;
  void clear_huds();
  // Puts a handle into the slot as start_flow would.
  void put_handle(StreamHandle handle);
  // Debug-log messages without their time stamps, in order.
  std::vector<std::string> log_lines() const;
  // The same without the paste's own "inject: " lines.
  std::vector<std::string> step_lines() const;
  bool logged(const std::string& line) const;
  size_t count_logged_prefix(const std::string& prefix) const;
  // Names of the cue files played ("hold", "tap", "release", or "alias:...").
  std::vector<std::string> cues() const;

  // Polls `done` until it holds or `limit` passes (a plain build's time: a
  // sanitizer build waits longer, see time_scale.hpp).
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the HUD has sent `n` events.
  bool wait_huds(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until no task holds the shell any more (the detached ones ended).
  void wait_idle();

  // Feeds the real recorder's live capture `seconds` of mono 16 kHz audio.
  void feed(double seconds, float value = 0.25f);

  Fsm& fsm() { return shell_->state().get<Fsm>(); }
  Streaming& streaming() { return shell_->state().get<Streaming>(); }
  RecorderTx& recorder_tx() { return *recorder_; }

  std::shared_ptr<FakeShell> shell_ = make_fake_shell();
  std::shared_ptr<FakeAudioHost> audio_ = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeSoundPlayer> sounds_ = std::make_shared<FakeSoundPlayer>();
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeKeyboard> keyboard_ = std::make_shared<FakeKeyboard>();
  std::unique_ptr<peers::EngineServer> engine_;
  std::shared_ptr<RecorderTx> recorder_;
  std::unique_ptr<ScriptedRecorder> scripted_;  // with RecorderKind::Scripted
  TempDir home_;

 private:
  std::thread real_thread_;
};

// The JSON text a HUD payload goes out as.
inline std::string hud(const std::string& state) { return "{\"state\":\"" + state + "\"}"; }
std::string hud_error(const std::string& message);
std::string hud_done(const std::string& english, const std::string& arabic);

}  // namespace tavrine::testing
