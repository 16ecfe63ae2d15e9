#pragma once
// One live session: a client secret from the engine backend, a WebSocket to the
// realtime transcription service, the audio every 180 ms as 24 kHz PCM16, the
// commit when told, and the completed transcript at the end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/engine_net.hpp"
#include "pipeline/streaming.hpp"

namespace tavrine {

inline constexpr std::chrono::milliseconds kStreamTick{180};

// Runs the whole session and gives its outcome. Everything passed by reference
// must outlive the returned task; `control` is only borrowed.
//
// `outcome_wanted`, when given, is asked while the session opens and, once it
// has committed, on every tick: when it answers false nobody waits for the
// transcript any more, and the session ends (with a failure nobody reads)
// instead of holding a thread or a connection for a peer that may never answer.
rt::Task<StreamOutcome> stream_session(rt::Runtime& runtime, const EngineNet& net,
                                       const std::string& engine_url,
                                       const std::string& device_id, const CaptureBuffer& buffer,
                                       uint32_t sample_rate, uint16_t channels,
                                       rt::AsyncReceiver<StreamControl>& control,
                                       std::function<bool()> outcome_wanted = {});

// The failure of a session whose outcome nobody waits for.
inline constexpr const char* kStreamAbandoned = "stream abandoned: nobody waits for the transcript";
inline constexpr const char* kStreamCanceled = "stream canceled: the dictation was canceled";

}  // namespace tavrine
