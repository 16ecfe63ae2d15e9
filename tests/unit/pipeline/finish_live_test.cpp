// The finish step's live way: commit the session, finalize its transcript, fall
// back to the batch request when either gives nothing usable.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fixtures/dictation_fixture.hpp"
#include "pipeline/finish.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::DictationTest;
using testing::hud;
using testing::hud_done;
using testing::ScriptedRecorder;
using testing::kFinalize;
using testing::kTranscribe;

// The line logged when the session gave nothing usable; it carries no reason, unlike the line for
// a failed finalize request.
constexpr const char* kFallback = "stream failed/empty \xE2\x80\x94 batch fallback";

// What a played session saw of the finish step.
struct SessionSeen {
  // Written by the session task on a runtime worker and read by the test thread, hence the
  // atomics.
  std::atomic<int> commits{0};
  std::atomic<bool> closed{false};
};

// Never and DropSender both give no outcome, but DropSender lets the waiting side know at once,
// while Never makes it wait out its limit.
enum class SessionAnswer { Outcome, Never, DropSender };

// Stands in for the streaming session: answers its outcome at the first commit
// and then waits for its control queue to close.
rt::Task<void> play_session(rt::AsyncReceiver<StreamControl> control,
                            rt::ReplySender<StreamOutcome> outcome, SessionAnswer how,
                            std::optional<StreamOutcome> value, std::shared_ptr<SessionSeen> seen) {
  for (;;) {
    auto next = control.recv();
    std::optional<StreamControl> got = co_await std::move(next);
    if (!got) break;
    // The old value is tested, so the first message goes on to the answer and later ones are only
    // counted. A second commit therefore shows up in the count instead of sending twice.
    if (seen->commits++ > 0) continue;
    if (how == SessionAnswer::Outcome && value) {
      (void)outcome.send(std::move(*value));
    } else if (how == SessionAnswer::DropSender) {
      // Letting go of the sender closes the reply channel, so the finish step need not wait for
      // its outcome limit.
      outcome.reset();
    }
  }
  // Reached only when the control queue has closed, which happens once the finish step has let go
  // of its StreamHandle.
  seen->closed = true;
}

// Real finish steps against a scripted recorder, with a played session in the streaming slot.
class FinishLiveTest : public DictationTest {
 protected:
  RecorderKind recorder_kind() const override { return RecorderKind::Scripted; }

  // Puts a handle for the given dictation in the slot and starts the task that plays its other
  // end. The returned record is shared with that task, so it stays valid whichever side ends
  // first.
  std::shared_ptr<SessionSeen> start_session(uint64_t dictation, SessionAnswer how,
                                             std::optional<StreamOutcome> value = std::nullopt) {
    auto exec = shell_->runtime().executor();
    auto [control_tx, control_rx] = rt::make_async_queue<StreamControl>(exec);
    auto [outcome_tx, outcome_rx] = rt::make_single_reply<StreamOutcome>(exec);
    // The handle takes over the control sender and the outcome receiver, so dropping it is what
    // ends play_session.
    put_handle(StreamHandle{dictation, std::move(control_tx), std::move(outcome_rx)});
    auto seen = std::make_shared<SessionSeen>();
    shell_->runtime().spawn(
        play_session(std::move(control_rx), std::move(outcome_tx), how, std::move(value), seen));
    return seen;
  }
  // The text is passed on untrimmed, so tests can check that its blanks survive.
  static StreamOutcome transcript(std::string text, std::string reservation = "res-9") {
    return StreamTranscript{std::move(text), std::move(reservation)};
  }
  // Runs one finish step to its end. Only the wait for the outcome can be set, because a session
  // that never answers uses all of it; the other limits just have to be long enough not to matter.
  Result<void> run_finish(std::optional<uint64_t> dictation = 1,
                          std::chrono::milliseconds outcome_wait = 2s) {
    FinishLimits limits;
    limits.stop_reply = testing::scaled(3s);
    limits.outcome = testing::scaled(outcome_wait);
    limits.batch = testing::scaled(5s);
    limits.finalize = testing::scaled(5s);
    auto task = finish(shell_, dictation, limits);
    return shell_->runtime().block_on(std::move(task));
  }
  // Audio length and wall time are the same, so no underrun line gets into the log.
  void record(double seconds) {
    scripted_->on_stop({ScriptedRecorder::recording(seconds, seconds, "QUJD")});
  }
  bool slot_empty() {
    // The slot is shared with tasks on the runtime's workers, so it is read under its mutex.
    std::lock_guard lock(streaming().mu);
    return !streaming().handle.has_value();
  }
};

TEST_F(FinishLiveTest, AUsableTranscriptIsFinalizedAndPastedWhileItStreams) {
  // The 200 ms pause lets the first sentence be pasted before the rest is sent, which gives two
  // pastes instead of one.
  engine_->script(kFinalize, peers::EngineReply::chunked({{0ms, "Hello world."}, {200ms, " Bye"}}));
  auto seen = start_session(1, SessionAnswer::Outcome, transcript("  hola mundo  "));
  record(2.5);

  ASSERT_TRUE(run_finish().ok());
  EXPECT_EQ(seen->commits, 1);
  const auto requests = engine_->requests(kFinalize);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"duration":2.5,"reservation_id":"res-9","stream":true,"transcript":"  hola mundo  "})");
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"Hello world.", " Bye"}));
  // The final text shown is the sum of both pastes, and the transcript appears beside it with its
  // blanks kept.
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"),
                                              hud_done("Hello world. Bye", "  hola mundo  ")}));
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(wait_until([&] { return seen->closed.load(); }));  // the handle was released
  EXPECT_EQ(count_logged_prefix("stream "), 0u);
}

TEST_F(FinishLiveTest, AnUnusableSessionFallsBackToTheBatchRequest) {
  struct Case {
    const char* name;
    SessionAnswer how;
    std::optional<StreamOutcome> value;
    std::chrono::milliseconds outcome_wait = 2s;
  };
  // The first row holds an ideographic space and a no-break space too, so a check for ASCII blanks
  // alone would take it for a usable transcript. Only the last row shortens the wait, as it is the
  // one that uses it up.
  const Case cases[] = {
      {"a transcript of white space only", SessionAnswer::Outcome,
       transcript(" \n\t\xE3\x80\x80\xC2\xA0 ")},
      {"an empty transcript", SessionAnswer::Outcome, transcript("", "")},
      {"the session's error", SessionAnswer::Outcome, StreamOutcome(make_error("ws closed"))},
      {"the session ends without answering", SessionAnswer::DropSender, std::nullopt},
      {"the session never answers", SessionAnswer::Never, std::nullopt, 400ms},
  };
  engine_->script(kTranscribe,
                  peers::EngineReply::json(200, R"({"english":"batch text","arabic":"b"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with no log file, step_lines() finds only the lines of this case.
    std::filesystem::remove(shell_->config_dir() / "debug.log");
    clear_huds();
    const size_t batches = engine_->hits(kTranscribe);
    auto seen = start_session(1, c.how, c.value);
    record(1.0);

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_finish(1, c.outcome_wait).ok());
    // Shows that the step really waited for the outcome and did not fall back early.
    if (c.how == SessionAnswer::Never) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, testing::scaled(c.outcome_wait));
    }

    EXPECT_EQ(seen->commits, 1);
    EXPECT_EQ(engine_->hits(kTranscribe), batches + 1);
    // An unusable transcript must not cost a finalize request; the step goes straight to the batch
    // request.
    EXPECT_EQ(engine_->hits(kFinalize), 0u);
    EXPECT_EQ(step_lines(), std::vector<std::string>{kFallback})
        << "the session's own text is not logged";
    EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_done("batch text", "b")}));
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(wait_until([&] { return seen->closed.load(); }));
  }
}

TEST_F(FinishLiveTest, AFailedFinalTextRequestFallsBackWithItsReason) {
  struct Case {
    const char* name;
    peers::EngineReply reply;
    std::string line;
  };
  // The transcript is usable in both rows, so the finalize request is made and its failure text
  // ends up in the logged line. A body of blanks counts as a failure even though the request
  // itself succeeded.
  const Case cases[] = {
      {"status 503", peers::EngineReply::json(503, R"({"error":"busy"})"),
       "stream finalize failed: finalize 503 Service Unavailable \xE2\x80\x94 batch fallback"},
      {"blanks only", peers::EngineReply::chunked({{0ms, " \n "}}),
       "stream finalize failed: empty rewrite \xE2\x80\x94 batch fallback"},
  };
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"batch text"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(shell_->config_dir() / "debug.log");
    clear_huds();
    engine_->script(kFinalize, c.reply);
    auto seen = start_session(1, SessionAnswer::Outcome, transcript("words"));
    record(1.0);
    ASSERT_TRUE(run_finish().ok());
    EXPECT_EQ(step_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_done("batch text", "")}));
    EXPECT_TRUE(wait_until([&] { return seen->closed.load(); }));
  }
  // The clipboard is kept over both cases, so the list adds up: one batch text from each, and
  // nothing from the failed finalize answers.
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"batch text", "batch text"}));
}

// A paste that did not land is no "done": the user is told to paste what is
// on the clipboard, which holds all that did not land; nothing is sent twice.
TEST_F(FinishLiveTest, APasteThatDidNotLandOnTheLiveWayEndsInCopied) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeClipboard&)> script;
    std::optional<std::string> left;  // on the clipboard at the end
  };
  // In the first row "One." is asked for and " Two." is not, so " Three." is joined to it and the
  // clipboard ends with " Two. Three.". In the second row the clipboard takes no text, so there is
  // no content to check.
  const Case cases[] = {
      {"nobody asked for the second sentence",
       [](testing::FakeClipboard& c) {
         c.read_outcomes = {PasteRead::Asked, PasteRead::NotAsked};
         c.read_outcome = PasteRead::Asked;
       },
       " Two. Three."},
      {"the clipboard is busy", [](testing::FakeClipboard& c) { c.set_fails_with = "clipboard busy"; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted outcomes and failures stay with the fake, so each case starts with a new one, put
    // in place before its script runs.
    clipboard_ = std::make_shared<testing::FakeClipboard>();
    shell_->facilities().clipboard = clipboard_;
    c.script(*clipboard_);
    clear_huds();
    engine_->script(kFinalize,
                    peers::EngineReply::chunked({{0ms, "One. "}, {50ms, "Two. "}, {50ms, "Three."}}));
    start_session(1, SessionAnswer::Outcome, transcript("words"));
    record(1.0);
    ASSERT_TRUE(run_finish().ok());
    EXPECT_EQ(huds(), (std::vector<std::string>{
                          hud("processing"),
                          testing::hud_error("copied \xE2\x80\x94 \xE2\x8C\x98V to paste")}));
    if (c.left) {
      EXPECT_EQ(clipboard_->content(), *c.left);
    }
  }
  // A paste that did not land is not a reason for a batch request, which would bring the same
  // words a second time.
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
}

TEST_F(FinishLiveTest, AFinishTakesOnlyTheSessionOfItsOwnDictation) {
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"batch"})"));
  engine_->script(kFinalize, peers::EngineReply::chunked({{0ms, "Live."}}));
  // Dictation 2 started and put its session in before dictation 1's finish got there.
  auto newer = start_session(2, SessionAnswer::Outcome, transcript("second"));
  record(1.0);
  ASSERT_TRUE(run_finish(1).ok());
  EXPECT_EQ(newer->commits, 0);
  EXPECT_FALSE(slot_empty());
  EXPECT_EQ(huds().back(), hud_done("batch", ""));
  EXPECT_EQ(count_logged_prefix("stream "), 0u);  // no session of its own: no fallback line

  // Dictation 2's own finish finds it.
  record(1.0);
  ASSERT_TRUE(run_finish(2).ok());
  EXPECT_EQ(newer->commits, 1);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(huds().back(), hud_done("Live.", "second"));
}

// Without a dictation number there is nothing to compare, so even the session of dictation 7 is
// taken and committed.
TEST_F(FinishLiveTest, APageFinishTakesWhateverSessionIsWaiting) {
  engine_->script(kFinalize, peers::EngineReply::chunked({{0ms, "Page."}}));
  auto left = start_session(7, SessionAnswer::Outcome, transcript("left over"));
  record(1.0);
  ASSERT_TRUE(run_finish(std::nullopt).ok());
  EXPECT_EQ(left->commits, 1);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(huds().back(), hud_done("Page.", "left over"));
}

// The runtime's workers keep serving other tasks while finish steps are held
// in their recorder waits: a session's 180 ms tick must never wait for them.
// The recorder answers only once the ticker has gone on ticking meanwhile.
TEST_F(FinishLiveTest, ABlockedFinishDoesNotStallOtherTasks) {
  struct Ticks {
    std::atomic<bool> stop{false};
    std::atomic<long> count{0};
  };
  auto ticks = std::make_shared<Ticks>();
  // A ticker like the session's interval, on the same runtime, started first.
  auto ticker = [](std::shared_ptr<Ticks> t) -> rt::Task<void> {
    while (!t->stop) {
      auto nap = rt::sleep_for(20ms);
      co_await std::move(nap);
      ++t->count;
    }
  };
  shell_->runtime().spawn(ticker(ticks));
  ASSERT_TRUE(wait_until([&] { return ticks->count > 0; }));

  // The scripted recorder serves one stop at a time: the first answer waits
  // for the gate and the second behind it. Two finishes, as many as workers.
  std::promise<void> open;
  // The gate holds back the first answer until the promise is set further down.
  scripted_->on_stop(
      {ScriptedRecorder::recording(1.0, 1.0), 0ms, false, open.get_future().share()});
  scripted_->on_stop({ScriptedRecorder::recording(1.0, 1.0), 0ms});
  engine_->script(kTranscribe, peers::EngineReply::json(200, R"({"english":"x"})"));
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    auto step = [](ShellHandle app, std::atomic<int>* done) -> rt::Task<void> {
      FinishLimits limits;
      // Far longer than the 60 s allowed for the ticks, so the recorder wait cannot time out while
      // the gate is shut.
      limits.stop_reply = std::chrono::minutes(5);
      auto f = finish(app, std::nullopt, limits);
      (void)co_await std::move(f);
      ++*done;
    };
    shell_->runtime().spawn(step(shell_, &finished));
  }
  const bool held = wait_until([&] { return scripted_->stops() == 1; });
  const long before = ticks->count;
  // Ten more ticks of 20 ms take at least 200 ms, during which both finishes are held; the long
  // limit is for slow machines.
  const bool ticked = wait_until([&] { return ticks->count >= before + 10; }, 60s);
  // The gate is opened before any assertion can leave the test, otherwise the finishes would stay
  // blocked.
  open.set_value();
  ASSERT_TRUE(held);
  EXPECT_TRUE(ticked) << "a worker was held by a blocked finish";
  // Both steps write to a counter on this stack frame, so the test must see them end before it
  // returns.
  ASSERT_TRUE(wait_until([&] { return finished == 2; }));
  ticks->stop = true;
  EXPECT_EQ(scripted_->stops(), 2);
}

}  // namespace
}  // namespace tavrine
