#pragma once
// The page commands that talk to the recorder directly, beside the hotkey flow.
// They touch neither the dictation state nor the HUD.
#include <chrono>
#include <optional>
#include <string>

#include "pipeline/recorder.hpp"
#include "platform/shell.hpp"

namespace tavrine {

inline constexpr std::chrono::seconds kStopReplyTimeout{5};

// mic_device_present on the shell's audio facility.
bool request_mic_permission(const ShellHandle& app);

// Queues a start and plays "tap" or "hold" when sounds are on; does not wait for
// the recorder.
Result<void> native_start_recording(const ShellHandle& app, RecorderTx& state,
                                    const std::optional<std::string>& cue);

// Sends a stop and blocks for the reply at most `timeout`.
Result<Recording> native_stop_recording(RecorderTx& state,
                                        std::chrono::milliseconds timeout = kStopReplyTimeout);

}  // namespace tavrine
