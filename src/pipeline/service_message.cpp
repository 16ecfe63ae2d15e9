/*
 * Applies one service message to the caller's ServiceTranscript and decides whether it ends the
 * session. Text passes a depth check, a parse that does not throw, then a choice by type. The
 * caller sets committed, which decides whether a completed transcript counts as the outcome.
 */
#include "pipeline/service_message.hpp"

#include <nlohmann/json.hpp>

namespace tavrine {

namespace {
constexpr const char* kDeltaType = "conversation.item.input_audio_transcription.delta";
constexpr const char* kCompletedType = "conversation.item.input_audio_transcription.completed";
}  // namespace

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash shields one character: in "a\"[" the escaped quote leaves the string open, so
      // the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<StreamOutcome> on_service_message(std::string_view text, ServiceTranscript& state) {
  if (nests_deeper_than(text, kMaxServiceJsonDepth)) return std::nullopt;
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  const auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "error") {
    const auto err = msg.find("error");
    // Object members come out in ascending key order.
    const std::string shown =
        err == msg.end() ? std::string()
                         : err->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return make_error("oai: " + shown);
  }
  if (name == kDeltaType) {
    if (const auto d = msg.find("delta"); d != msg.end() && d->is_string()) {
      const auto& delta = d->get_ref<const std::string&>();
      // Checked before appending: exactly 1048576 bytes still pass, one more ends the session with
      // the transcript unchanged.
      if (state.transcript.size() + delta.size() > kMaxTranscriptBytes) {
        return make_error("ws recv: the transcript grew past " +
                          std::to_string(kMaxTranscriptBytes) + " bytes");
      }
      state.transcript += delta;
    }
    return std::nullopt;
  }
  if (name == kCompletedType) {
    // Without a string here, the text gathered from the deltas stands.
    if (const auto t = msg.find("transcript"); t != msg.end() && t->is_string())
      state.transcript = t->get<std::string>();
    // Before the commit the text is only stored; the session goes on and later deltas append to
    // it.
    if (!state.committed) return std::nullopt;
    // Makes the session finish with a closing handshake instead of dropping the connection.
    state.close_first = true;
    return StreamTranscript{state.transcript, state.reservation_id};
  }
  return std::nullopt;
}

}  // namespace tavrine
