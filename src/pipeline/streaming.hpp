#pragma once
// The live streaming session as the dictation flow and the finish step see it:
// the shared slot, the handle kept in it, the control message and the outcome.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "pipeline/capture_buffer.hpp"
#include "runtime/async_queue.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

// Commit: the dictation stopped, its transcript is wanted. Cancel: it was
// canceled, the session ends at once without a commit.
enum class StreamControl { Commit, Cancel };

struct StreamTranscript {
  std::string transcript;
  std::string reservation_id;  // empty when the engine gave none
};

// Success: the transcript; failure: the session's error text.
using StreamOutcome = Result<StreamTranscript>;

// The finish step's side of one session. `dictation` names the dictation that
// started it, so a late finish never takes a newer dictation's session.
struct StreamHandle {
  uint64_t dictation = 0;
  rt::AsyncSender<StreamControl> control;
  rt::ReplyReceiver<StreamOutcome> outcome;
};

// Managed state: at most one handle, held for one put or take.
struct Streaming {
  std::mutex mu;
  std::optional<StreamHandle> handle;
};

struct EngineNet;

// Runs one session and delivers its outcome into `outcome` (ignored when the
// receiver is gone). Spawned detached by start_flow.
rt::Task<void> stream_task(rt::Runtime& runtime, EngineNet net, std::string engine_url,
                           std::string device_id, CaptureBuffer buffer, uint32_t sample_rate,
                           uint16_t channels, rt::AsyncReceiver<StreamControl> control,
                           rt::ReplySender<StreamOutcome> outcome);

}  // namespace tavrine
