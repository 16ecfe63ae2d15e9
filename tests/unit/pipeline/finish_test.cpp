/*
 * Runs the finish step with a scripted recorder and a scripted engine, mostly on the batch way. A
 * test scripts the recorder's stop reply and the engine's answer first, then runs the step, then
 * reads what it left behind: HUD states, pastes, cues, log lines and the requests the engine saw.
 * The tests follow the step in order, from a stop that fails or a recording too short to send,
 * through the request, to each kind of answer. Others cover requests that hang or get no thread,
 * and the log line for captures that fell behind the clock.
 */
#include "pipeline/finish.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "fixtures/dictation_fixture.hpp"
#include "fixtures/threads_refused.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/engine_net.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::DictationTest;
using testing::hud;
using testing::hud_done;
using testing::hud_error;
using testing::scaled;
using testing::ScriptedRecorder;
using testing::kTranscribe;

// The finish step against a scripted recorder and the engine peer.
class FinishTest : public DictationTest {
 protected:
  RecorderKind recorder_kind() const override { return RecorderKind::Scripted; }

  // Blocks until the step is done. The dictation number matters only when a session waits in the
  // streaming slot, since a step takes just the session with its own number.
  Result<void> run_finish(FinishLimits limits = quick(), std::optional<uint64_t> dictation = 1) {
    auto task = finish(shell_, dictation, limits);
    return shell_->runtime().block_on(std::move(task));
  }
  // Short limits, so that the tests of missing answers end soon; they are scaled here and must not
  // be scaled again.
  static FinishLimits quick() {
    FinishLimits l;
    l.stop_reply = scaled(1s);
    l.outcome = scaled(1s);
    l.batch = scaled(5s);
    l.finalize = scaled(5s);
    return l;
  }
  // A wall of 0.0 means the same as the audio length, which keeps the underrun line out of tests
  // that are not about it.
  void record(double seconds, double wall = 0.0) {
    scripted_->on_stop({ScriptedRecorder::recording(seconds, wall == 0.0 ? seconds : wall)});
  }
  void answer(int status, std::string json) {
    engine_->script(kTranscribe, peers::EngineReply::json(status, std::move(json)));
  }
};

TEST_F(FinishTest, StopRequestFailuresEndTheStepWithTheirTextAndNoHudState) {
  struct Case {
    const char* name;
    std::function<void(FinishTest&)> arrange;
    const char* result;
  };
  const Case cases[] = {
      {"no answer in time",
       [](FinishTest& t) {
         // The answer comes after 1500 ms while quick() waits 1000 ms, both stretched by the same
         // factor, so it is late in slow builds too.
         t.scripted_->on_stop({make_error("late"), scaled(1500ms)});
       },
       "timed out waiting on channel"},
      {"reply channel closed",
       [](FinishTest& t) {
         // With the last field set the reply channel is closed without an answer, so the error
         // text in front of it never arrives.
         t.scripted_->on_stop({make_error("x"), 0ms, true});
       },
       "channel is empty and sending half is closed"},
      // Last: it stays gone.
      {"recorder thread gone", [](FinishTest& t) { t.recorder_tx().close(); },
       "sending on a closed channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // The window is reused by all the cases, so only the rise by one shows that this step brought
    // it up before it knew the stop had failed.
    const int shown = shell_->window("hud").show_calls;
    auto result = run_finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.result);
    EXPECT_TRUE(huds().empty());
    EXPECT_EQ(shell_->window("hud").show_calls, shown + 1);  // shown first, all the same
    EXPECT_TRUE(cues().empty());
  }
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
}

TEST_F(FinishTest, ARecorderErrorAndATooShortRecordingEndEarly) {
  struct Case {
    const char* name;
    StopReply reply;
    std::string hud;
  };
  // A recorder error is shown to the user and the step still succeeds, unlike a failed stop
  // request. 0.49 s is too short and only hides the HUD, while the request test below sends one of
  // 0.5 s.
  const Case cases[] = {
      {"recorder error", make_error("no audio captured"), hud_error("no audio captured")},
      {"not recording", make_error("not recording"), hud_error("not recording")},
      {"0.49 s", ScriptedRecorder::recording(0.49, 0.6), hud("hide")},
  };
  // Another dictation's session waiting in the slot is not touched by an early end.
  auto exec = shell_->runtime().executor();
  auto [control_tx, control_rx] = rt::make_async_queue<StreamControl>(exec);
  auto [outcome_tx, outcome_rx] = rt::make_single_reply<StreamOutcome>(exec);
  // Stored under number 2 while the steps run as dictation 1.
  put_handle(StreamHandle{2, std::move(control_tx), std::move(outcome_rx)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_huds();
    scripted_->on_stop({c.reply});
    auto result = run_finish();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(huds(), std::vector<std::string>{c.hud});
  }
  EXPECT_TRUE(cues().empty());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  EXPECT_TRUE(streaming().handle.has_value());
  // The receiver lives in the stored handle, so this would be false if an early end had dropped
  // it.
  EXPECT_TRUE(outcome_tx.receiver_alive());
}

TEST_F(FinishTest, TheBatchRequestCarriesTheRecordingInKeyOrder) {
  answer(200, R"({"english":"Hi","arabic":"x"})");
  struct Case {
    const char* name;
    std::string device_id;
    double duration;
    std::string body;
  };
  // An empty device id is replaced before sending, but one with blanks is not trimmed. The cap is
  // 90 s, so 93.25 is sent as 90.0. 1.1 must be written as 1.1, without the extra digits of its
  // binary value.
  const Case cases[] = {
      {"empty device id", "", 1.0,
       R"({"app_version":"0.1.39","audio_b64":"QUJD","device_id":"vad-odiriv-u1","duration":1.0,"mime":"audio/wav"})"},
      {"device id with blanks, sent as it is", " dev-7 ", 0.5,
       R"({"app_version":"0.1.39","audio_b64":"QUJD","device_id":" dev-7 ","duration":0.5,"mime":"audio/wav"})"},
      {"90 s", "d", 90.0,
       R"({"app_version":"0.1.39","audio_b64":"QUJD","device_id":"d","duration":90.0,"mime":"audio/wav"})"},
      {"over 90 s is capped", "d", 93.25,
       R"({"app_version":"0.1.39","audio_b64":"QUJD","device_id":"d","duration":90.0,"mime":"audio/wav"})"},
      {"shortest round trip", "d", 1.1,
       R"({"app_version":"0.1.39","audio_b64":"QUJD","device_id":"d","duration":1.1,"mime":"audio/wav"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config([&](Config& cfg) { cfg.device_id = c.device_id; });
    scripted_->on_stop({ScriptedRecorder::recording(c.duration, c.duration, "QUJD")});
    ASSERT_TRUE(run_finish().ok());
    // Requests pile up over the cases, so the last one belongs to this case.
    const auto seen = engine_->requests(kTranscribe).back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header_names(), peers::kBareJsonPost);
  }
}

TEST_F(FinishTest, EveryBatchAnswerEndsInItsHudState) {
  struct Case {
    const char* name;
    peers::EngineReply reply;
    std::string hud;
    std::vector<std::string> pasted;
    std::function<void(FinishTest&)> arrange = nullptr;
  };
  const std::string arabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";
  const std::string ok_body = R"({"english":"Hello there.","arabic":")" + arabic + "\"}";
  // Answers whose body cannot be read whole: the status stands, the body is empty.
  auto broken = [](int status, std::string start) {
    // The flag makes the peer break off the body after its only piece.
    auto r = peers::EngineReply::chunked({{0ms, std::move(start)}}, true);
    r.status = status;
    return r;
  };
  // The text alone is as long as the bound, and the JSON around it adds 14 bytes, so the body is
  // just too large.
  const std::string past_bound =
      R"({"english":")" + std::string(kMaxEngineAnswerBytes, 'a') + R"("})";
  // Only status 200 leads to a paste; 201 is treated as an error even with a usable text. On 200
  // an english that is missing or no string gives "empty result", while one of three blanks is
  // still pasted, unlike on the live way. On other statuses an error that is missing, unreadable
  // or no string is shown as "?". An arabic that is no string counts as empty. In the last two
  // rows the fake has recorded the text although the paste failed.
  const Case cases[] = {
      {"200 with both texts",
       peers::EngineReply::json(200, ok_body),
       hud_done("Hello there.", arabic),
       {"Hello there."}},
      {"200 without arabic",
       peers::EngineReply::json(200, R"({"english":"Only"})"),
       hud_done("Only", ""),
       {"Only"}},
      {"200 with an english of three blanks is pasted",
       peers::EngineReply::json(200, R"({"english":"   ","arabic":1})"),
       hud_done("   ", ""),
       {"   "}},
      {"200 without english",
       peers::EngineReply::json(200, R"({"arabic":"a"})"),
       hud_error("empty result"),
       {}},
      {"200 with an english that is no string",
       peers::EngineReply::json(200, R"({"english":5})"),
       hud_error("empty result"),
       {}},
      {"200 with a body that is not JSON",
       peers::EngineReply::text(200, "<html>"),
       hud_error("empty result"),
       {}},
      {"200 with a JSON array",
       peers::EngineReply::json(200, R"(["english"])"),
       hud_error("empty result"),
       {}},
      {"200 whose body breaks off",
       broken(200, R"({"english":"Hel)"),
       hud_error("empty result"),
       {}},
      {"200 past the size bound says so",
       peers::EngineReply::json(200, past_bound),
       hud_error(kAnswerTooLarge),
       {}},
      {"500 not JSON", peers::EngineReply::text(500, "oops"), hud_error("engine 500: ?"), {}},
      {"500 whose body breaks off",
       broken(500, R"({"error":"overl)"),
       hud_error("engine 500: ?"),
       {}},
      {"500 with a numeric error",
       peers::EngineReply::json(500, R"({"error":42})"),
       hud_error("engine 500: ?"),
       {}},
      {"500 with an error text",
       peers::EngineReply::json(500, R"({"error":"model overloaded"})"),
       hud_error("engine 500: model overloaded"),
       {}},
      {"201 without error, english ignored",
       peers::EngineReply::json(201, R"({"english":"not pasted"})"),
       hud_error("engine 201: ?"),
       {}},
      {"the clipboard refuses the text",
       peers::EngineReply::json(200, ok_body),
       hud_error("copied \xE2\x80\x94 \xE2\x8C\x98V to paste"),
       {"Hello there."},
       [](FinishTest& t) { t.clipboard_->set_fails_with = "clipboard busy"; }},
      {"the paste keystroke fails",
       peers::EngineReply::json(200, ok_body),
       hud_error("copied \xE2\x80\x94 \xE2\x8C\x98V to paste"),
       {"Hello there."},
       [](FinishTest& t) { t.keyboard_->open_fails_with = "no display"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so a scripted failure does not reach the next one. They are in
    // place before arrange runs, because arrange sets the failure through these members.
    clipboard_ = std::make_shared<testing::FakeClipboard>();
    keyboard_ = std::make_shared<testing::FakeKeyboard>();
    shell_->facilities().clipboard = clipboard_;
    shell_->facilities().keyboard = keyboard_;
    if (c.arrange) c.arrange(*this);
    clear_huds();
    engine_->script(kTranscribe, c.reply);
    record(2.0);
    ASSERT_TRUE(run_finish().ok());
    EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), c.hud}));
    EXPECT_EQ(clipboard_->sets(), c.pasted);
  }
  // Every step played the release cue; none fell back from a live session.
  EXPECT_EQ(cues(), std::vector<std::string>(std::size(cases), "release"));
  EXPECT_EQ(count_logged_prefix("stream "), 0u);
}

// Engine requests wait on threads of their own: with requests the engine never
// answers, later dictations still get their cue and "processing" at once, and
// one made once the engine answers again goes through, on a runtime whose
// blocking pool has two threads.
TEST_F(FinishTest, ASilentEngineHoldsUpNeitherLaterDictationsNorOneAfterItAnswersAgain) {
  constexpr int kSilent = 6;
  peers::EngineReply silent;
  silent.silent = true;
  // Replies are given out in order: six that never come, then a good one for the seventh request.
  std::vector<peers::EngineReply> replies(kSilent, silent);
  replies.push_back(peers::EngineReply::json(200, R"({"english":"back"})"));
  engine_->script(kTranscribe, replies);
  auto processing = [&] {
    const auto h = huds();
    return std::count(h.begin(), h.end(), hud("processing"));
  };

  for (uint64_t d = 1; d <= kSilent; ++d) {
    record(1.0);
    // The stop is sent here on the test thread, before the task is spawned, so the recorder gets
    // the stops in the order of the dictations.
    shell_->runtime().spawn(finish_task(shell_, d, send_stop(shell_), PasteTurn(shell_)));
  }
  // None of the six requests can have been answered yet, so this holds only if no step waits for
  // an earlier one.
  EXPECT_TRUE(wait_until([&] { return processing() == kSilent; }, 5s))
      << processing() << " of " << kSilent << " dictations got to \"processing\"";
  // All six must have reached the engine first, otherwise the seventh dictation could be given one
  // of the silent replies.
  ASSERT_TRUE(engine_->wait_for_hits(kTranscribe, kSilent, scaled(5s)));

  record(1.0);
  shell_->runtime().spawn(finish_task(shell_, kSilent + 1, send_stop(shell_), PasteTurn(shell_)));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto h = huds();
        return std::find(h.begin(), h.end(), hud_done("back", "")) != h.end();
      },
      5s))
      << ::testing::PrintToString(huds());
  EXPECT_EQ(cues(), std::vector<std::string>(kSilent + 1, "release"));

  // Ends the requests still hanging, after which the count of their threads must fall to zero.
  engine_->release_silent();
  EXPECT_TRUE(wait_until([&] { return shell_->runtime().own_threads() == 0; }))
      << "a request thread is still running";
}

// The system starts no thread for the batch request: that dictation ends in an
// error the user sees, and the program goes on.
TEST_F(FinishTest, ABatchRequestWithoutAThreadEndsInAnError) {
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"fine"})"));
  // One exchange first: the peer starts its own threads while serving it.
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  ASSERT_EQ(huds().back(), hud_done("fine", ""));
  clear_huds();
  record(1.0);
  {
    // Threads are refused only within this block, so the step runs under the refusal and the
    // checks after it do not.
    testing::ThreadsRefused refused;
    ASSERT_TRUE(refused.ok());
    ASSERT_TRUE(run_finish().ok());
  }
  const auto h = huds();
  ASSERT_EQ(h.size(), 2u) << ::testing::PrintToString(h);
  // The message is cut to sixty characters, which here ends with the blank after "temporarily".
  EXPECT_EQ(h[1], hud_error("cannot start a thread for the request: Resource temporarily "));
  // Still the one hit of the first exchange, so the refused request did not reach the engine.
  EXPECT_EQ(engine_->hits(kTranscribe), 1u);
  // Once threads can be started again the same runtime must serve the next dictation.
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  EXPECT_EQ(huds().back(), hud_done("fine", ""));
}

// The client's text puts the reason first: what the HUD's sixty characters
// show says what went wrong and where, however long the address.
TEST_F(FinishTest, ATransportFailureShowsItsReasonFirst) {
  std::string letters;
  // Each letter takes two bytes in UTF-8, so the path gets 40 characters in 80 bytes.
  for (int i = 0; i < 40; ++i) letters += "\xC3\xA9";
  set_config([&](Config& c) { c.engine_url = "http://127.0.0.1:1/" + letters; });
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  // The text names the host and port but not the path, so the long address does not push out the
  // reason.
  EXPECT_EQ(huds(), (std::vector<std::string>{
                        hud("processing"),
                        hud_error("cannot connect to 127.0.0.1:1: Connection refused")}));
}

TEST_F(FinishTest, AShortTransportFailureTextIsShownWhole) {
  peers::EngineReply drop;
  drop.drop = true;
  engine_->script(kTranscribe, drop);
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  const auto shown = huds();
  ASSERT_EQ(shown.size(), 2u);
  // The payload is parsed so that the message can be compared whole, host and port included.
  const Json payload = Json::parse(shown[1]);
  const std::string message = payload.at("message");
  const std::string host = engine_->base_url().substr(std::string("http://").size());
  EXPECT_EQ(message, "Empty reply from server (" + host + ")");
}

TEST_F(FinishTest, NoAnswerWithinTheTotalTimeOutIsARequestTimeout) {
  peers::EngineReply silent;
  silent.silent = true;
  engine_->script(kTranscribe, silent);
  record(1.0);
  auto limits = quick();
  // Only the batch limit is shortened, so the time-out can come from nowhere but the request.
  limits.batch = scaled(400ms);
  ASSERT_TRUE(run_finish(limits).ok());
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_error("request timeout")}));
  // The peer is still holding the request it never answered; this lets it go before the test ends.
  engine_->release_silent();
}

TEST_F(FinishTest, AnEngineUrlEndingInASlashGivesTwoSlashes) {
  // Scripted under two slashes, since the engine URL is not tidied before the path is appended.
  engine_->script("//functions/v1/transcribe", peers::EngineReply::json(200, R"({"english":"x"})"));
  set_config([&](Config& c) { c.engine_url = engine_->base_url() + "/"; });
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  EXPECT_EQ(engine_->hits("//functions/v1/transcribe"), 1u);
  EXPECT_EQ(huds().back(), hud_done("x", ""));
}

TEST_F(FinishTest, SoundsOffPlaysNoReleaseCue) {
  answer(200, R"({"english":"x"})");
  // Only the cue depends on this setting; the HUD states stay the same.
  set_config([](Config& c) { c.sounds = false; });
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  EXPECT_TRUE(cues().empty());
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_done("x", "")}));
}

TEST_F(FinishTest, TheUnderrunLineIsWrittenOnlyForAShortCaptureOverALongWall) {
  answer(200, R"({"english":"x"})");
  struct Case {
    double duration, wall;
    std::optional<std::string> capture_error;
    std::optional<std::string> line;
  };
  // The line needs a wall time above 3.0 s and audio well short of it: 6.9 of 10.0 s is reported
  // and 7.0 of 10.0 s is not, which fits a limit of seven tenths. In the last row 3.05 is printed
  // as 3.0, because the nearest double lies just below 3.05. Its error text comes out quoted, with
  // the inner quotes and the newline escaped.
  const Case cases[] = {
      {1.0, 3.0, std::nullopt, std::nullopt},  // the wall time must exceed 3.0
      {6.9, 10.0, std::nullopt,
       "T-012 capture underrun: audio 6.9s vs wall 10.0s (capture error: None)"},
      {7.0, 10.0, std::nullopt, std::nullopt},
      {1.0, 3.05, "device \"hw:1\" gone\n",
       "T-012 capture underrun: audio 1.0s vs wall 3.0s (capture error: Some(\"device \\\"hw:1\\\" "
       "gone\\n\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall);
    std::filesystem::remove(shell_->config_dir() / "debug.log");
    if (c.capture_error) {
      // Reported before the step runs, as a failing input stream would do, so that the line can
      // pick it up.
      on_input_error("fakeaudio", StreamError{*c.capture_error});
    }
    record(c.duration, c.wall);
    ASSERT_TRUE(run_finish().ok());
    const size_t lines = count_logged_prefix("T-012 capture underrun");
    if (c.line) {
      EXPECT_TRUE(logged(*c.line)) << ::testing::PrintToString(log_lines());
      EXPECT_EQ(lines, 1u);
      EXPECT_FALSE(peek_last_capture_error().has_value());  // taken by the line
    } else {
      EXPECT_EQ(lines, 0u);
    }
  }
}

TEST_F(FinishTest, NoUnderrunLineLeavesTheCaptureErrorInPlace) {
  answer(200, R"({"english":"x"})");
  on_input_error("fakeaudio", StreamError{"still here"});
  // 2.5 s of wall time is below the limit, so no line is written and nothing takes the stored
  // error.
  record(2.0, 2.5);
  ASSERT_TRUE(run_finish().ok());
  // Peeking leaves the error stored. The test takes it out itself afterwards, so that a later test
  // does not find it.
  EXPECT_EQ(peek_last_capture_error(), std::optional<std::string>("still here"));
  (void)take_last_capture_error();
}

TEST(UnderrunLineTest, TheErrorIsShownInItsDebugForm) {
  // Both numbers are rounded to one decimal: 0.04 becomes 0.0 and 12.96 becomes 13.0.
  EXPECT_EQ(underrun_line(0.04, 12.96, std::nullopt),
            "T-012 capture underrun: audio 0.0s vs wall 13.0s (capture error: None)");
  // The tab and the backslash get short escapes, and the control character without one is written
  // as its code in braces.
  EXPECT_EQ(
      underrun_line(2.0, 4.0, std::string("tab\there \\ \x01")),
      "T-012 capture underrun: audio 2.0s vs wall 4.0s (capture error: Some(\"tab\\there \\\\ "
      "\\u{1}\"))");
  // Printable letters outside ASCII are kept as they are and not escaped.
  EXPECT_EQ(underrun_line(2.0, 4.0, std::string("\xC3\xA9t\xC3\xA9")),
            "T-012 capture underrun: audio 2.0s vs wall 4.0s (capture error: "
            "Some(\"\xC3\xA9t\xC3\xA9\"))");
}

class FinishTlsTest : public FinishTest {
 protected:
  // The parent's helpers are used unchanged; only the engine behind them speaks TLS.
  bool tls_engine() const override { return true; }
};

TEST_F(FinishTlsTest, TheBatchRequestGoesOverTlsWithTheTestCa) {
  answer(200, R"({"english":"secure","arabic":"s"})");
  record(1.0);
  ASSERT_TRUE(run_finish().ok());
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_done("secure", "s")}));
  // A single hit shows that the first TLS attempt went through without another try.
  EXPECT_EQ(engine_->hits(kTranscribe), 1u);
}

}  // namespace
}  // namespace tavrine
