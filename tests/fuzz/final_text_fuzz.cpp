// The final text as it streams in, cut into pieces: the first byte seeds the
// piece sizes, the rest is the body. The decoded text is valid UTF-8, does not
// depend on where the pieces were cut, keeps well-formed input as it is, and
// the pasted segments join up to it, each but the last ending a sentence.
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "pipeline/engine_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  if (size == 0) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  FinalTextReader reader;
  std::string joined;
  size_t at = 0;
  while (at < body.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = std::min<size_t>(body.size() - at, (seed >> 16) % 9);
    const std::string_view segment = reader.feed(body.substr(at, len));
    if (!segment.empty()) {
      const char last = segment.back();
      FUZZ_CHECK(last == '\n' || last == '!' || last == '.' || last == '?',
                 "a segment ends with its sentence");
    }
    joined += segment;
    at += len;
  }
  joined += reader.finish();
  const std::string& text = reader.text();
  FUZZ_CHECK(joined == text, "the segments join up to the text");
  FUZZ_CHECK(fuzz::is_valid_utf8(text), "the decoded text is valid UTF-8");

  Utf8StreamDecoder whole;
  const std::string at_once = whole.feed(body) + whole.finish();
  FUZZ_CHECK(at_once == text, "the cuts do not change the text");
  if (fuzz::is_valid_utf8(body)) FUZZ_CHECK(text == body, "well-formed text stays as it is");
  (void)is_blank(text);
  return 0;
}
