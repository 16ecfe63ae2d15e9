#pragma once
// The final-text request: the live transcript goes to the engine backend, whose
// answer streams back in pieces; every complete sentence received so far is
// pasted at once, the rest when the body ends.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace tavrine {

inline constexpr std::chrono::milliseconds kFinalizeTimeout{90'000};

// The whole final text as received (untrimmed), or a failure text. Fails only
// while nothing has been pasted, so a caller may fall back without pasting twice.
// The exchange and the pastes run on a thread of their own.
rt::Task<Result<std::string>> finalize_stream(ShellHandle app, std::string engine_url,
                                              std::string transcript, std::string reservation_id,
                                              double duration_s,
                                              std::chrono::milliseconds timeout = kFinalizeTimeout);

// {"duration":…,"reservation_id":…,"stream":true,"transcript":…}
std::string finalize_request_body(std::string_view transcript, std::string_view reservation_id,
                                  double duration_s);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(int status);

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

}  // namespace tavrine
