#include "pipeline/watchdog.hpp"

#include "core/debug_log.hpp"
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
    if (++still_ticks < kWatchdogStillTicks) continue;
    log_debug(app, "T-012 watchdog: capture buffer frozen 2.5s at " + std::to_string(len) +
                       " samples \xE2\x80\x94 honest auto-stop");
    stop_dictation(app, dictation);
    co_return;
  }
}

}  // namespace tavrine
