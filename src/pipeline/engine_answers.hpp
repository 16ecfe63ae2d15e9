#pragma once
// Reading the engine backend's answers: the session secret, the batch
// transcription, and the final text that streams back in pieces. Plain logic
// apart from the exchanges, so that each reader is checked on its own.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/utf8.hpp"

namespace tavrine {

struct SessionSecret {
  std::string secret;
  std::string reservation_id;  // empty when the engine gave none
};

// The session-secret answer's body (a success status already seen).
Result<SessionSecret> read_session_secret(std::string_view body);

struct BatchAnswer {
  std::string english;  // never empty
  std::string arabic;
};

// The batch answer: the text to paste, or the HUD's error text. A body that is
// not JSON reads as an empty object.
Result<BatchAnswer> read_batch_answer(int status, std::string_view body);

// The final text as it streams in: decoded, and cut after the last sentence end
// ("\n", "!", ".", "?") each piece brings, so that whole sentences are pasted
// at once and the rest when the body ends.
class FinalTextReader {
 public:
  // The text up to the last sentence end in this piece that has not been
  // handed out before (possibly blank or empty); valid until the next call.
  std::string_view feed(std::string_view piece);
  // Everything not yet handed out, once the body has ended.
  std::string_view finish();
  // Everything decoded so far.
  const std::string& text() const { return text_; }

 private:
  std::string_view take_up_to(size_t end);
  Utf8StreamDecoder decoder_;
  std::string text_;
  size_t handed_ = 0;  // where the text not yet handed out begins
};

}  // namespace tavrine
