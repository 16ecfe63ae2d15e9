#pragma once
// What one message of the realtime transcription service does to a session:
// deltas grow the running transcript, the completed transcript replaces it,
// an error ends the session. Plain logic, so it is checked on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/streaming.hpp"

namespace tavrine {

// The running transcript of one dictation is a few kilobytes; past this the
// service is misbehaving.
inline constexpr size_t kMaxTranscriptBytes = size_t{1} << 20;
// Service messages nest a few levels; deeper ones are not read (the library
// writes JSON recursively).
inline constexpr int kMaxServiceJsonDepth = 64;

// The session's side of the messages.
struct ServiceTranscript {
  std::string transcript;      // what has been transcribed so far
  std::string reservation_id;  // handed on with the transcript
  bool committed = false;      // the commit has gone out
  bool close_first = false;    // set when the completed transcript ends the session
};

// The session's outcome when this message ends it, else nothing. Text that is
// not a JSON object with a string "type", or nests too deep, is passed over.
std::optional<StreamOutcome> on_service_message(std::string_view text, ServiceTranscript& state);

// True when brackets or braces nest deeper than `limit` (outside strings).
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace tavrine
