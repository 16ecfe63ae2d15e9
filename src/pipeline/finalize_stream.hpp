#pragma once
// The final-text request: the live transcript goes to the engine backend, whose
// answer streams back in pieces; every complete sentence received so far is
// pasted at once, the rest when the body ends.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "pipeline/engine_answers.hpp"
#include "pipeline/paste.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {

inline constexpr std::chrono::milliseconds kFinalizeTimeout{90'000};

// The whole final text as received (untrimmed), or a failure text. Fails only
// while nothing has been pasted, so a caller may fall back without pasting twice.
// The exchange and the pastes run on a thread of their own; the pastes go in
// the dictation's turn, which tells afterwards whether they all landed.
rt::Task<Result<std::string>> finalize_stream(ShellHandle app, PasteTurn turn,
                                              std::string engine_url, std::string transcript,
                                              std::string reservation_id, double duration_s,
                                              std::chrono::milliseconds timeout = kFinalizeTimeout);

// {"duration":…,"reservation_id":…,"stream":true,"transcript":…}
std::string finalize_request_body(std::string_view transcript, std::string_view reservation_id,
                                  double duration_s);

}  // namespace tavrine
