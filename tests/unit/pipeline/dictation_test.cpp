#include "pipeline/dictation.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_hotkeys.hpp"
#include "fixtures/dictation_fixture.hpp"
#include "pipeline/hotkey.hpp"
#include "pipeline/watchdog.hpp"
#include "platform/accelerator.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::DictationTest;
using testing::hud;
using testing::hud_done;
using testing::hud_error;
using testing::kMintPath;
using testing::kTranscribe;
using testing::scaled;
using testing::ScriptedRecorder;

// The flow on the real recorder thread and the fake audio host.
class FlowTest : public DictationTest {
 protected:
  void press() { on_hotkey_event(shell_, ShortcutState::Pressed); }
  void release() { on_hotkey_event(shell_, ShortcutState::Released); }
  std::vector<std::string> start_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      if (l.rfind("start_flow", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

TEST_F(FlowTest, APressStartsTheDictationAndTheReleaseFinishesIt) {
  engine_->script(kTranscribe,
                  peers::EngineReply::json(200, R"({"english":"Typed.","arabic":"src"})"));
  press();
  EXPECT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(fsm().dictation, 1u);
  const auto window = shell_->window("hud");
  EXPECT_EQ(window.show_calls, 1);
  EXPECT_TRUE(window.position.has_value());  // placed
  EXPECT_EQ(audio_->live_streams(), 1);      // the recorder started capturing
  EXPECT_EQ(cues(), std::vector<std::string>{"hold"});
  EXPECT_EQ(huds(), std::vector<std::string>{hud("listening")});
  EXPECT_EQ(log_lines(), std::vector<std::string>{"start_flow: dictation 1 started, cue hold"});

  feed(1.0);
  release();
  EXPECT_FALSE(fsm_active(fsm()));
  ASSERT_TRUE(wait_huds(3));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud("processing"),
                                              hud_done("Typed.", "src")}));
  EXPECT_EQ(cues(), (std::vector<std::string>{"hold", "release"}));
  EXPECT_EQ(clipboard_->content(), std::optional<std::string>("Typed."));
  EXPECT_TRUE(logged("stop_flow: dictation 1 stopped, finish follows"));
  const auto sent = engine_->requests(kTranscribe);
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body.at("duration"), 1.0);
  EXPECT_EQ(body.at("device_id"), "vad-odiriv-u1");
  EXPECT_EQ(shell_->window("hud").show_calls, 2);  // the finish step shows it again
}

TEST_F(FlowTest, ASecondPressWhileActiveOnlyShowsTheHud) {
  ui_toggle_ptt(shell_);  // started from the microphone button
  press();
  press();
  EXPECT_EQ(shell_->window("hud").show_calls, 3);
  EXPECT_EQ(cues(), std::vector<std::string>{"tap"});
  EXPECT_EQ(huds(), std::vector<std::string>{hud("listening")});
  EXPECT_EQ(start_lines(), std::vector<std::string>{"start_flow: dictation 1 started, cue tap"});
  EXPECT_EQ(audio_->builds(), 1);
  // The release that follows ends the dictation as usual.
  release();
  EXPECT_FALSE(fsm_active(fsm()));
  ASSERT_TRUE(wait_huds(2));
  EXPECT_EQ(huds().back(), hud_error("no audio captured"));
}

TEST_F(FlowTest, AReleaseWhileIdleDoesNothing) {
  release();
  stop_flow(shell_);
  wait_idle();
  EXPECT_TRUE(huds().empty());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(shell_->window("hud").show_calls, 0);
}

TEST_F(FlowTest, WithTheRecorderGoneAPressLeavesEverythingIdleAndSilent) {
  recorder_tx().close();
  press();
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_EQ(shell_->window("hud").show_calls, 1);  // shown before anything else
  EXPECT_TRUE(cues().empty());
  EXPECT_TRUE(huds().empty());
  EXPECT_TRUE(log_lines().empty());
  // The next press tries again, as a new dictation.
  press();
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_EQ(fsm().dictation, 2u);
}

TEST_F(FlowTest, OnlyTheExactCueTapPlaysTheTapSound) {
  struct Case {
    std::string cue;
    bool sounds;
    std::vector<std::string> played;
  };
  const Case cases[] = {
      {"tap", true, {"tap"}},   {"Tap", true, {"hold"}}, {"tap ", true, {"hold"}},
      {"hold", true, {"hold"}}, {"", true, {"hold"}},    {"tap", false, {}},
      {"hold", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cue '" + c.cue + "'");
    set_config([&](Config& cfg) { cfg.sounds = c.sounds; });
    const size_t before = sounds_->played().size();
    start_flow(shell_, c.cue);
    auto all = cues();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.played);
    EXPECT_EQ(start_lines().back(), "start_flow: dictation " + std::to_string(fsm().dictation) +
                                        " started, cue " + c.cue);
    EXPECT_EQ(huds().back(), hud("listening"));
    stop_flow(shell_);
    wait_idle();
    sounds_ = std::make_shared<testing::FakeSoundPlayer>();
    shell_->facilities().sounds = sounds_;
  }
}

TEST_F(FlowTest, TheMicrophoneButtonTogglesTheDictation) {
  ui_toggle_ptt(shell_);
  EXPECT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(cues(), std::vector<std::string>{"tap"});
  ui_toggle_ptt(shell_);
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_TRUE(logged("stop_flow: dictation 1 stopped, finish follows"));
  ASSERT_TRUE(wait_huds(2));
}

TEST_F(FlowTest, APressWhileTheLastDictationIsStillFinishingStartsANewOne) {
  // The engine answers the first dictation only once the second has started
  // (a fixed delay would race the new dictation's own 2.5 s watchdog).
  auto pressed = std::make_shared<std::promise<void>>();
  engine_->handle(kTranscribe, [second = pressed->get_future().share()](const httplib::Request&,
                                                                        httplib::Response& res) {
    second.wait_for(scaled(10s));
    res.set_content(R"({"english":"first"})", "application/json");
  });
  press();
  feed(1.0);
  release();
  ASSERT_TRUE(wait_until([&] { return engine_->hits(kTranscribe) == 1; }));
  press();
  pressed->set_value();
  EXPECT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(fsm().dictation, 2u);
  // The held key's grab would take the paste keys: the first text waits.
  std::this_thread::sleep_for(scaled(400ms));
  EXPECT_TRUE(clipboard_->sets().empty());
  EXPECT_TRUE(fsm_active(fsm()));  // the earlier finish did not touch the new one
  feed(1.0);
  release();
  ASSERT_TRUE(wait_until([&] {
    auto h = huds();
    return std::find(h.begin(), h.end(), hud_done("first", "")) != h.end();
  }));
  const auto h = huds();
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(h.begin(), h.begin() + 3),
            (std::vector<std::string>{hud("listening"), hud("processing"), hud("listening")}));
  EXPECT_EQ(clipboard_->sets().front(), "first");
}

// The update loop restarts the program only once this says idle: a stopped
// dictation stays busy until its finish step has pasted and shown its last state.
TEST_F(FlowTest, AStoppedDictationIsBusyUntilItsFinishHasEnded) {
  peers::EngineReply typed = peers::EngineReply::json(200, R"({"english":"Typed."})");
  typed.head_delay = scaled(800ms);
  peers::EngineReply down = peers::EngineReply::json(500, R"({"error":"down"})");
  down.head_delay = scaled(800ms);
  struct Case {
    std::string name;
    double fed;  // seconds of audio; none: the finish ends on its own
    peers::EngineReply reply;
    std::string last_state;
    bool pasted;
  };
  const Case cases[] = {
      {"pasted", 1.0, typed, "done", true},
      {"engine fails", 1.0, down, "error", false},
      {"nothing captured", 0.0, typed, "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_huds();
    const size_t sets_before = clipboard_->sets().size();
    engine_->script(kTranscribe, c.reply);
    press();
    EXPECT_TRUE(fsm_busy(fsm()));
    if (c.fed > 0) feed(c.fed);
    release();
    EXPECT_FALSE(fsm_active(fsm()));
    if (c.fed > 0) {
      EXPECT_TRUE(fsm_busy(fsm())) << "idle before the engine answered";
    }
    ASSERT_TRUE(wait_until([&] { return !fsm_busy(fsm()); }));
    const auto shown = huds();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(Json::parse(shown.back()).at("state"), c.last_state) << shown.back();
    const auto sets = clipboard_->sets();
    EXPECT_EQ(std::count(sets.begin() + static_cast<long>(sets_before), sets.end(), "Typed.") > 0,
              c.pasted);
    wait_idle();
  }
  // A release while idle marks nothing.
  stop_flow(shell_);
  EXPECT_FALSE(fsm_busy(fsm()));
}

// The release's stop reaches the recorder before a press that follows at once,
// even while the finish task waits for a busy blocking pool: the first
// recording is not replaced by the second capture.
TEST_F(FlowTest, AReleaseFollowedAtOnceByAPressKeepsTheFirstRecording) {
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"first"})"));
  press();
  feed(1.0);
  auto busy = [](rt::Runtime& rt) -> rt::Task<void> {
    auto job = rt.blocking([] { std::this_thread::sleep_for(800ms); });
    co_await std::move(job);
  };
  for (int i = 0; i < 16; ++i) shell_->runtime().spawn(busy(shell_->runtime()));
  release();
  press();
  ASSERT_TRUE(wait_until([&] { return engine_->hits(kTranscribe) == 1; }, 15s))
      << ::testing::PrintToString(huds());
  const Json body = Json::parse(engine_->requests(kTranscribe).at(0).body);
  EXPECT_EQ(body.at("duration"), 1.0);
  release();
}

TEST_F(FlowTest, WithStreamingOnASessionStartsAndItsFailureFallsBackToTheBatch) {
  struct Case {
    std::string device_id;
    std::string sent;
  };
  const Case cases[] = {{"", "vad-odiriv-u1"}, {" my mic ", " my mic "}};
  // The engine refuses the session secret: the session fails at once.
  engine_->script(kMintPath, peers::EngineReply::json(500, R"({"error":"no"})"));
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"batch"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::filesystem::remove(shell_->config_dir() / "debug.log");
    clear_huds();
    set_config([&](Config& cfg) {
      cfg.streaming = true;
      cfg.device_id = c.device_id;
    });
    const size_t sessions = engine_->hits(kMintPath);
    press();
    {
      std::lock_guard lock(streaming().mu);
      ASSERT_TRUE(streaming().handle.has_value());
      EXPECT_EQ(streaming().handle->dictation, fsm().dictation);
    }
    ASSERT_TRUE(engine_->wait_for_hits(kMintPath, sessions + 1, scaled(5s)));
    const auto secret_request = engine_->requests(kMintPath).back();
    EXPECT_EQ(Json::parse(secret_request.body), Json({{"device_id", c.sent}}));

    feed(1.0);
    release();
    ASSERT_TRUE(wait_huds(3));
    EXPECT_EQ(huds().back(), hud_done("batch", ""));
    EXPECT_TRUE(logged("stream failed/empty \xE2\x80\x94 batch fallback"));
    std::lock_guard lock(streaming().mu);
    EXPECT_FALSE(streaming().handle.has_value());
  }
}

TEST_F(FlowTest, WithStreamingOffNoSessionStartsAndTheStartIsStillLogged) {
  press();
  {
    std::lock_guard lock(streaming().mu);
    EXPECT_FALSE(streaming().handle.has_value());
  }
  EXPECT_EQ(start_lines().size(), 1u);
  EXPECT_EQ(engine_->hits(kMintPath), 0u);
}

// Esc while a dictation records drops it: nothing reaches the engine or the
// clipboard, the HUD says "canceled", and the hotkey's release after it starts
// nothing. Esc is registered only while a dictation records.
class CancelTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    shell_->facilities().hotkeys = hotkeys_;
    set_config([](Config& c) { c.hotkey = "Control+Shift+D"; });
    ASSERT_TRUE(register_hotkey(shell_, "Control+Shift+D").ok());
    hotkeys_->clear_calls();
  }
  void TearDown() override {
    // The registrations' handlers hold the shell.
    for (const auto& r : hotkeys_->registered()) {
      (void)hotkeys_->unregister_shortcut(*parse_accelerator(r));
    }
    FlowTest::TearDown();
  }
  std::vector<std::string> cancel_keys() const {
    std::vector<std::string> out;
    for (const auto& r : hotkeys_->registered()) {
      if (r.find("Escape") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::shared_ptr<testing::FakeHotkeys> hotkeys_ = std::make_shared<testing::FakeHotkeys>();
};

TEST_F(CancelTest, EscWhileHoldingDropsTheDictationAndTheNextOneLands) {
  engine_->script(kTranscribe,
                  peers::EngineReply::json(200, R"({"english":"Second.","arabic":"src"})"));
  EXPECT_TRUE(cancel_keys().empty()) << "Esc taken while idle";
  ASSERT_TRUE(hotkeys_->press("Control+Shift+D"));
  // Alone and with the hotkey's modifiers, which the hand may still hold.
  EXPECT_EQ(cancel_keys(), (std::vector<std::string>{"Escape", "Control+Shift+Escape"}));
  feed(1.0);
  ASSERT_TRUE(hotkeys_->press("Control+Shift+Escape"));
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_TRUE(cancel_keys().empty()) << "Esc kept after the cancel";
  (void)hotkeys_->release("Control+Shift+Escape");
  ASSERT_TRUE(hotkeys_->release("Control+Shift+D"));
  // The recorder has dropped the capture.
  ASSERT_TRUE(wait_until([&] { return audio_->live_streams() == 0; }));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud("canceled")}));
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  EXPECT_FALSE(clipboard_->content().has_value());
  EXPECT_EQ(cues(), std::vector<std::string>{"hold"});
  EXPECT_TRUE(logged("cancel: dictation 1 canceled, nothing written"));
  EXPECT_FALSE(logged("stop_flow: dictation 1 stopped, finish follows"));

  // The next dictation goes as usual, and lets go of Esc at its stop.
  clear_huds();
  ASSERT_TRUE(hotkeys_->press("Control+Shift+D"));
  EXPECT_EQ(cancel_keys().size(), 2u);
  feed(1.0);
  ASSERT_TRUE(hotkeys_->release("Control+Shift+D"));
  EXPECT_TRUE(cancel_keys().empty());
  ASSERT_TRUE(wait_huds(3));
  EXPECT_EQ(huds().back(), hud_done("Second.", "src"));
  EXPECT_EQ(clipboard_->content(), std::optional<std::string>("Second."));
  EXPECT_EQ(engine_->hits(kTranscribe), 1u);
}

TEST_F(CancelTest, EscCancelsAButtonDictationAndALateEscDoesNothing) {
  ui_toggle_ptt(shell_);
  ASSERT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(cancel_keys(), (std::vector<std::string>{"Escape", "Control+Shift+Escape"}));
  ASSERT_TRUE(hotkeys_->press("Escape"));
  EXPECT_FALSE(fsm_active(fsm()));
  // Esc let go of meanwhile: no second "canceled", and the button starts anew.
  EXPECT_FALSE(hotkeys_->press("Escape"));
  ui_toggle_ptt(shell_);
  EXPECT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(huds(),
            (std::vector<std::string>{hud("listening"), hud("canceled"), hud("listening")}));
}

// A hotkey on Esc stays the hotkey; an Esc another program holds leaves the
// dictation as it was.
TEST_F(CancelTest, EscAsTheHotkeyOrHeldElsewhereIsLeftAlone) {
  ASSERT_TRUE(set_hotkey(shell_, "Escape").ok());
  hotkeys_->clear_calls();
  ASSERT_TRUE(hotkeys_->press("Escape"));
  EXPECT_EQ(hotkeys_->calls(), std::vector<std::string>{});
  ASSERT_TRUE(hotkeys_->release("Escape"));
  EXPECT_FALSE(fsm_active(fsm()));

  ASSERT_TRUE(set_hotkey(shell_, "F9").ok());
  hotkeys_->held_elsewhere = {"Escape"};
  press();
  EXPECT_TRUE(cancel_keys().empty());
  EXPECT_TRUE(fsm_active(fsm()));
  release();
  EXPECT_FALSE(fsm_active(fsm()));
}

TEST(HudPayloadTest, KeysGoOutInAscendingOrderAndOnlyWhenPresent) {
  struct Case {
    HudPayload payload;
    const char* json;
  };
  const Case cases[] = {
      {HudPayload::of("listening"), R"({"state":"listening"})"},
      {HudPayload::of("hide"), R"({"state":"hide"})"},
      {HudPayload::done("Hello", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"),
       "{\"arabic\":\"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\",\"english\":\"Hello\",\"state\":"
       "\"done\"}"},
      {HudPayload::done("", ""), R"({"arabic":"","english":"","state":"done"})"},
      {HudPayload::error("engine 500: \"x\"\n"),
       R"({"message":"engine 500: \"x\"\n","state":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(hud_payload_json(c.payload).dump(), c.json);
}

// The flow against a recorder that answers as scripted.
class ScriptedFlowTest : public FlowTest {
 protected:
  RecorderKind recorder_kind() const override { return RecorderKind::Scripted; }
  CaptureHandle capture() { return CaptureHandle{std::make_shared<SampleBuffer>(), 16000, 1}; }
};

TEST_F(ScriptedFlowTest, StreamingOffAsksForTheBufferOnceAndOnTwice) {
  scripted_->on_buffer({{capture()}});
  press();
  EXPECT_EQ(scripted_->starts(), 1);
  EXPECT_EQ(scripted_->buffers(), 1);
  fsm_set_active(fsm(), false);
  wait_idle();

  engine_->script(kMintPath, peers::EngineReply::json(500, "{}"));
  set_config([](Config& c) { c.streaming = true; });
  press();
  EXPECT_EQ(scripted_->buffers(), 3);
}

// The recorder says at once that nothing records (no microphone, only the
// speakers' monitor): the dictation ends at the press, with the recorder's
// reason on the HUD, and no session starts.
TEST_F(ScriptedFlowTest, ARecorderThatRecordsNothingEndsTheDictationAtOnce) {
  set_config([](Config& c) { c.streaming = true; });
  scripted_->on_buffer({{std::nullopt}});  // not recording
  const std::string why = "mic access needed \xE2\x80\x94 the default input is a monitor";
  scripted_->on_stop({make_error(why)});
  press();
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_EQ(scripted_->buffers(), 1);
  {
    std::lock_guard lock(streaming().mu);
    EXPECT_FALSE(streaming().handle.has_value());
  }
  EXPECT_TRUE(logged("start_flow: dictation 1 records nothing, stopped at once"));
  ASSERT_TRUE(wait_huds(2));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud_error(why)}));
  EXPECT_EQ(scripted_->stops(), 1);
  release();  // the key's release after it starts nothing
  wait_idle();
  EXPECT_EQ(scripted_->stops(), 1);
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  EXPECT_EQ(engine_->hits(kMintPath), 0u);
}

// A source that hangs: the recorder has not answered 2 s after the press. The
// dictation ends then, while the key is held, with the microphone's error.
TEST_F(ScriptedFlowTest, AMicrophoneThatDoesNotStartEndsTheDictationWhileHeld) {
  scripted_->on_buffer({{capture(), 3000ms}});
  const auto pressed = std::chrono::steady_clock::now();
  press();
  EXPECT_TRUE(fsm_active(fsm()));
  ASSERT_TRUE(wait_huds(2));
  const auto ended = std::chrono::steady_clock::now() - pressed;
  EXPECT_GE(ended, 2000ms);
  EXPECT_FALSE(fsm_active(fsm()));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud_error(kMicNotStartedText)}));
  EXPECT_TRUE(
      logged("T-012 watchdog: the microphone did not start within 2 s \xE2\x80\x94 stopped"));
  release();
  wait_idle();
  EXPECT_EQ(huds().size(), 2u);
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
}

TEST_F(ScriptedFlowTest, ALateFirstBufferAnswerStillGetsTheWatchdogAndTheSession) {
  engine_->script(kMintPath, peers::EngineReply::json(500, "{}"));
  set_config([](Config& c) { c.streaming = true; });
  // A buffer that never grows: a watchdog would stop the dictation after 2.5 s.
  // The first answer comes after the 200 ms the watchdog's request waits, and
  // the second, right behind it, within the 500 ms the session's request waits
  // from then: the middle of that window leaves the most room either side.
  scripted_->on_buffer({{capture(), 450ms}, {capture(), 0ms}});
  press();
  {
    std::lock_guard lock(streaming().mu);
    EXPECT_TRUE(streaming().handle.has_value());
  }
  EXPECT_TRUE(wait_until([&] {
    return count_logged_prefix("T-012 watchdog: capture buffer") == 1;
  })) << "the late buffer got no watchdog";
  EXPECT_FALSE(fsm_active(fsm()));
}

// A dictation that ends before its finish takes the session (nobody ever will)
// lets go of the session's secret request at once, though the engine never
// answers it.
TEST_F(ScriptedFlowTest, ADictationEndingEarlyLetsGoOfItsSessionSecretRequest) {
  struct Row {
    const char* name;
    StopReply reply;
    std::string hud;
  };
  const Row rows[] = {
      {"a recording under half a second", ScriptedRecorder::recording(0.3, 0.3), hud("hide")},
      {"the recorder answers an error", make_error("no audio captured"),
       hud_error("no audio captured")},
  };
  peers::EngineReply silent;
  silent.silent = true;
  engine_->script(kMintPath, silent);
  set_config([](Config& c) { c.streaming = true; });
  scripted_->on_buffer({{capture()}});
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    scripted_->on_stop({row.reply});
    press();
    ASSERT_TRUE(engine_->wait_for_hits(kMintPath, n, scaled(5s)));
    release();
    ASSERT_TRUE(wait_until([&] { return !huds().empty() && huds().back() == row.hud; }));
    EXPECT_TRUE(engine_->wait_for_abandoned(kMintPath, n, scaled(5s)))
        << "the request still waits on the engine";
    std::lock_guard lock(streaming().mu);
    EXPECT_FALSE(streaming().handle.has_value());
  }
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
}

TEST_F(ScriptedFlowTest, ANewStartReplacesAndClosesTheOlderSessionHandle) {
  engine_->script(kMintPath, peers::EngineReply::json(500, "{}"));
  set_config([](Config& c) { c.streaming = true; });
  scripted_->on_buffer({{capture()}});
  // A handle left by a dictation whose finish ended before taking it.
  auto exec = shell_->runtime().executor();
  auto [control_tx, control_rx] = rt::make_async_queue<StreamControl>(exec);
  auto [outcome_tx, outcome_rx] = rt::make_single_reply<StreamOutcome>(exec);
  put_handle(StreamHandle{99, std::move(control_tx), std::move(outcome_rx)});
  press();
  {
    std::lock_guard lock(streaming().mu);
    ASSERT_TRUE(streaming().handle.has_value());
    EXPECT_EQ(streaming().handle->dictation, 1u);
  }
  // The older session sees its queue closed and its outcome unwanted.
  auto next = control_rx.recv();
  EXPECT_EQ(shell_->runtime().block_on(std::move(next)), std::nullopt);
  EXPECT_FALSE(outcome_tx.receiver_alive());
}

}  // namespace
}  // namespace tavrine
