/*
 * Ends a dictation whose microphone never starts or stops delivering. start_watch waits for the
 * recorder's reply and hands an arriving buffer to capture_watchdog, which polls its size. Both
 * recheck after waiting that the dictation is still the running one, since it may have ended
 * meanwhile.
 */
#include "pipeline/watchdog.hpp"

#include "core/debug_log.hpp"
#include "pipeline/cancel.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/fsm.hpp"

namespace tavrine {

rt::Task<void> capture_watchdog(ShellHandle app, CaptureBuffer buffer, uint64_t dictation,
                                std::chrono::milliseconds period) {
  Fsm& fsm = app->state().get<Fsm>();
  uint64_t max_len = 0;
  uint32_t still_ticks = 0;
  for (;;) {
    // A fresh sleep each tick: the tick's own work adds to the period.
    auto sleep = rt::sleep_for(period);
    co_await std::move(sleep);
    // A newer dictation is not ours to stop, even though the flag is set again.
    if (!fsm_is_running(fsm, dictation)) co_return;
    const uint64_t len = buffer->size();
    if (len > max_len) {
      max_len = len;
      still_ticks = 0;
      continue;
    }
    // A buffer that stays empty counts as still too, since 0 never exceeds max_len: five looks 500
    // ms apart end it after about 2.5 s.
    if (++still_ticks < kWatchdogStillTicks) continue;
    log_debug(app, "T-012 watchdog: capture buffer frozen 2.5s at " + std::to_string(len) +
                       " samples \xE2\x80\x94 honest auto-stop");
    stop_dictation(app, dictation);
    co_return;
  }
}

rt::Task<void> start_watch(ShellHandle app, uint64_t dictation, rt::Receiver<BufferReply> reply,
                           std::chrono::steady_clock::time_point deadline) {
  auto wait = app->runtime().blocking([&reply, deadline] {
    // A deadline already past becomes a zero wait, not a negative one.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    return reply.recv_timeout(left);
  });
  Result<BufferReply> got = co_await std::move(wait);
  if (!fsm_is_running(app->state().get<Fsm>(), dictation)) co_return;
  if (got && *got) {
    auto watching = capture_watchdog(app, std::move((*got)->buffer), dictation);
    co_await std::move(watching);
    co_return;
  }
  if (got) {
    stop_dictation(app, dictation);
    co_return;
  }
  // No reply came in time; the log line and the HUD error follow only when drop_dictation returns
  // true.
  if (!drop_dictation(app, dictation)) co_return;
  log_debug(app, "T-012 watchdog: the microphone did not start within 2 s \xE2\x80\x94 stopped");
  emit_hud(app, HudPayload::error(kMicNotStartedText));
}

}  // namespace tavrine
