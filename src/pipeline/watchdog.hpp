#pragma once
// The capture watchdog: stops a dictation whose microphone stopped delivering.
#include <chrono>
#include <cstdint>

#include "pipeline/capture_buffer.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{500};
inline constexpr uint32_t kWatchdogStillTicks = 5;

// Looks at the buffer every `period` while `dictation` is the active one; after
// five looks in a row without growth it logs and calls stop_flow. Ends silently
// as soon as its dictation is over (stopped, or replaced by a newer one).
rt::Task<void> capture_watchdog(ShellHandle app, CaptureBuffer buffer, uint64_t dictation,
                                std::chrono::milliseconds period = kWatchdogPeriod);

}  // namespace tavrine
