#pragma once
// The finish step, the second half of every dictation: stop the recorder, take
// the recording, and turn it into pasted text, the live way (commit the
// streaming session, stream the final text) or by the batch request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recorder.hpp"
#include "pipeline/streaming.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

// The step's waits; the defaults are the program's.
struct FinishLimits {
  std::chrono::milliseconds stop_reply{5'000};
  std::chrono::milliseconds outcome{30'000};
  std::chrono::milliseconds batch{180'000};
  std::chrono::milliseconds finalize{90'000};
};

// A stop request already handed to the recorder: its reply channel, or the
// send's error text. stop_flow sends it itself, so that a press right after the
// release cannot start a new capture before it and take the recording away.
struct SentStop {
  std::optional<rt::Receiver<StopReply>> reply;
  std::string error;
};
SentStop send_stop(const ShellHandle& app);

// Fails only when the stop request cannot be handed to the recorder or gets no
// answer; every other ending is a success, whatever the HUD shows.
// `dictation` is the dictation being finished: only its own streaming session is
// taken. Without one (a page's finish) whatever session is waiting is taken.
// `turn` is the dictation's place in the order of pastes, taken when it was
// stopped; without one the step takes a place when it starts.
rt::Task<Result<void>> finish(ShellHandle app, std::optional<uint64_t> dictation,
                              FinishLimits limits = {}, std::optional<SentStop> sent = {},
                              std::optional<PasteTurn> turn = {});

// The detached task stop_flow starts: runs finish and drops its result.
rt::Task<void> finish_task(ShellHandle app, uint64_t dictation, SentStop sent, PasteTurn turn);

// Takes the handle out of the slot: any handle when `dictation` is empty, else
// only the one that dictation started.
std::optional<StreamHandle> take_stream_handle(Streaming& streaming,
                                               std::optional<uint64_t> dictation);

// {"app_version":…,"audio_b64":…,"device_id":…,"duration":…,"mime":…}
std::string batch_request_body(std::string_view app_version, const Recording& recording,
                               std::string_view device_id);

// "T-012 capture underrun: audio 6.9s vs wall 10.0s (capture error: None)"
std::string underrun_line(double duration_s, double wall_s,
                          const std::optional<std::string>& capture_error);

}  // namespace tavrine
