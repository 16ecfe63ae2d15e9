#pragma once
// UTF-8: the validity check, the decoder for text that arrives in pieces, the
// cut that never splits a character, and the blank test.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrine {

// True when s is well-formed UTF-8.
bool is_utf8(std::string_view s);

// The first n Unicode scalar values of a UTF-8 text.
std::string first_scalars(std::string_view utf8, size_t n);

// True when the text is empty after trimming Unicode white space at both ends.
bool is_blank(std::string_view utf8);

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

}  // namespace tavrine
