#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "fixtures/dictation_fixture.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/watchdog.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DictationTest;
using testing::hud;
using testing::hud_error;
using testing::scaled;

std::string frozen_line(uint64_t samples) {
  return "T-012 watchdog: capture buffer frozen 2.5s at " + std::to_string(samples) +
         " samples \xE2\x80\x94 honest auto-stop";
}

// The watchdog alone, on a buffer the test fills, with a quicker tick. Its
// period, the test's pauses and the bounds it checks stretch together in a
// slow build.
class WatchdogTest : public DictationTest {
 protected:
  RecorderKind recorder_kind() const override { return RecorderKind::Scripted; }

  uint64_t begin() { return *fsm_begin(fsm()); }
  void watch(uint64_t dictation, std::chrono::milliseconds period) {
    shell_->runtime().spawn(capture_watchdog(shell_, buffer_, dictation, period));
  }
  void grow(size_t n = 160) {
    const std::vector<float> chunk(n, 0.1f);
    buffer_->append_f32(chunk, UINT64_MAX);
  }
  // When the dictation was stopped, counted from `from`.
  std::optional<Clock::duration> stopped_after(Clock::time_point from,
                                               std::chrono::milliseconds limit) {
    if (!wait_until([&] { return !fsm_active(fsm()); }, limit)) return std::nullopt;
    return Clock::now() - from;
  }

  CaptureBuffer buffer_ = std::make_shared<SampleBuffer>();
};

TEST_F(WatchdogTest, ACaptureThatNeverDeliversIsStoppedAtTheFifthLook) {
  const uint64_t id = begin();
  const auto start = Clock::now();
  watch(id, scaled(100ms));
  const auto after = stopped_after(start, 30s);
  ASSERT_TRUE(after.has_value());
  // Looks are never early: not before the fifth. How late they come is the
  // machine's; the count of still looks is kWatchdogStillTicks.
  EXPECT_GE(*after, scaled(500ms));
  EXPECT_TRUE(logged(frozen_line(0)));
  // The stop is logged just after the state changes.
  EXPECT_TRUE(
      wait_until([&] { return logged("stop_flow: dictation 1 stopped, finish follows"); }));
  // The stop went on to the finish step, as a release would.
  ASSERT_TRUE(wait_until([&] { return scripted_->stops() == 1; }));
  ASSERT_TRUE(wait_huds(1));
  EXPECT_EQ(huds(), std::vector<std::string>{hud_error("not recording")});
}

TEST_F(WatchdogTest, AGrowingBufferKeepsTheDictationAndTheLastLengthIsLogged) {
  const uint64_t id = begin();
  const auto period = scaled(100ms);
  // The longest the buffer can have gone without growing, as this thread saw it.
  Clock::duration longest{0};
  auto last = Clock::now();
  watch(id, period);
  const auto until = last + scaled(1200ms);
  while (Clock::now() < until) {
    const auto before = Clock::now();
    grow();
    longest = std::max(longest, Clock::now() - last);
    last = before;
    std::this_thread::sleep_for(scaled(30ms));
  }
  const bool active = fsm_active(fsm());
  longest = std::max(longest, Clock::now() - last);
  if (!active) {
    // Five still looks span five periods without growth: only a late wake-up
    // of this thread leaves such a gap.
    ASSERT_GE(longest, kWatchdogStillTicks * period) << "stopped though the buffer kept growing";
    GTEST_SKIP() << "this thread woke too late to keep the buffer growing ("
                 << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                 << " ms without growth)";
  }
  const size_t final_len = buffer_->size();
  ASSERT_TRUE(stopped_after(Clock::now(), 30s).has_value());
  EXPECT_TRUE(logged(frozen_line(final_len))) << ::testing::PrintToString(log_lines());
}

TEST_F(WatchdogTest, GrowthAfterFourStillLooksStartsTheCountAgain) {
  const uint64_t id = begin();
  const auto start = Clock::now();
  watch(id, scaled(200ms));
  // Looks at about 200, 400, 600, 800 ms see nothing; the growth before the
  // fifth look resets the count, so the stop comes five looks after the growth.
  std::this_thread::sleep_for(scaled(900ms));
  grow();
  const auto grown = Clock::now() - start;
  const auto after = stopped_after(start, 30s);
  ASSERT_TRUE(after.has_value());
  if (logged(frozen_line(0))) {
    // The fifth look came before the growth: looks are never early, so only
    // a late wake-up of this thread makes that so.
    ASSERT_GE(grown, scaled(1000ms)) << "stopped at 0 samples though the buffer grew first";
    GTEST_SKIP() << "this thread woke too late to grow the buffer before the fifth look ("
                 << std::chrono::duration_cast<std::chrono::milliseconds>(grown).count()
                 << " ms)";
  }
  EXPECT_GE(*after, grown + scaled(900ms)) << "stopped before five looks after the growth";
  EXPECT_TRUE(logged(frozen_line(160)));
}

TEST_F(WatchdogTest, AReleaseBetweenTwoLooksEndsItSilently) {
  const uint64_t id = begin();
  watch(id, scaled(150ms));
  ASSERT_TRUE(fsm_end(fsm()).has_value());
  wait_idle();  // the watchdog let go of the shell: it ended
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(scripted_->stops(), 0);
}

TEST_F(WatchdogTest, ALeftoverWatchdogNeverStopsANewerDictation) {
  const uint64_t first = begin();
  watch(first, scaled(100ms));
  // A quick release and press: the newer dictation is active before the
  // older watchdog looks again, and the older buffer never grows again.
  ASSERT_TRUE(fsm_end(fsm()).has_value());
  const uint64_t second = begin();
  EXPECT_NE(first, second);
  std::this_thread::sleep_for(scaled(1200ms));  // well past five looks
  EXPECT_TRUE(fsm_is_running(fsm(), second));
  EXPECT_EQ(count_logged_prefix("T-012 watchdog"), 0u);
  EXPECT_EQ(scripted_->stops(), 0);
  fsm_set_active(fsm(), false);
}

// The watchdog as start_flow starts it, on the real recorder, at its real pace.
class FlowWatchdogTest : public DictationTest {};

TEST_F(FlowWatchdogTest, ASilentMicrophoneIsStoppedAfterTwoAndAHalfSecondsOfSilence) {
  const auto start = Clock::now();
  on_hotkey_event(shell_, ShortcutState::Pressed);
  ASSERT_TRUE(wait_until([&] { return !fsm_active(fsm()); }, 30s));
  const auto after = Clock::now() - start;
  EXPECT_GE(after, 2400ms);
  EXPECT_TRUE(logged(frozen_line(0)));
  ASSERT_TRUE(wait_huds(2));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud_error("no audio captured")}));
}

TEST_F(FlowWatchdogTest, AQuickReleaseAndPressKeepsTheNewDictationRunning) {
  engine_->script("/functions/v1/transcribe",
                  peers::EngineReply::json(200, R"({"english":"one"})"));
  on_hotkey_event(shell_, ShortcutState::Pressed);
  feed(1.0);
  on_hotkey_event(shell_, ShortcutState::Released);
  // The earlier finish has taken its recording before the next press.
  ASSERT_TRUE(wait_until([&] { return huds().size() >= 2; }));
  on_hotkey_event(shell_, ShortcutState::Pressed);
  ASSERT_TRUE(fsm_active(fsm()));

  // The new capture keeps delivering; the earlier buffer stays frozen.
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    feed(0.1);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(fsm_is_running(fsm(), 2));
  EXPECT_EQ(count_logged_prefix("T-012 watchdog"), 0u);
  on_hotkey_event(shell_, ShortcutState::Released);
  ASSERT_TRUE(wait_until([&] { return huds().size() >= 5; }));
}

}  // namespace
}  // namespace tavrine
