#pragma once
// Reading the engine backend's answers: the session secret, the batch
// transcription, and the final text that streams back in pieces. Plain logic
// apart from the exchanges, so that each reader is checked on its own.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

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

// UTF-8 decoding across pieces: a character split between two pieces comes out
// whole with the second; every ill-formed sequence becomes U+FFFD, one for each
// maximal subpart of a well-formed sequence.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // What is still waiting: an incomplete character becomes U+FFFD.
  std::string finish();

 private:
  void start(unsigned char b, std::string& out);
  unsigned char pending_[4] = {};
  int have_ = 0;             // bytes of the character read so far
  int need_ = 0;             // continuation bytes still expected
  unsigned char lo_ = 0x80;  // the range the next byte must fall in
  unsigned char hi_ = 0xBF;
};

// True when the text is empty after trimming Unicode white space at both ends.
bool is_blank(std::string_view utf8);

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
