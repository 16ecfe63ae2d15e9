#pragma once
// The capture watchdog: stops a dictation whose microphone stopped delivering.
#include <chrono>
#include <cstdint>

#include "pipeline/capture_buffer.hpp"
#include "pipeline/recorder.hpp"
#include "platform/shell.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{500};
inline constexpr uint32_t kWatchdogStillTicks = 5;

// Looks at the buffer every `period` while `dictation` is the active one; after
// five looks in a row without growth it logs and calls stop_flow. Ends silently
// as soon as its dictation is over (stopped, or replaced by a newer one).
rt::Task<void> capture_watchdog(ShellHandle app, CaptureBuffer buffer, uint64_t dictation,
                                std::chrono::milliseconds period = kWatchdogPeriod);

inline constexpr const char* kMicNotStartedText =
    "mic access needed \xE2\x80\x94 the microphone did not start within 2 s";

// Watches a start the recorder has not answered yet (a source that hangs):
// when `reply` brings no buffer by `deadline` the dictation ends with the
// microphone's error, while the key is still held, so the HUD never says
// "listening" over a recording that does not run. A buffer that comes in time
// gets the capture watchdog; a start that failed is stopped, and the finish
// step tells why.
rt::Task<void> start_watch(ShellHandle app, uint64_t dictation, rt::Receiver<BufferReply> reply,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace tavrine
