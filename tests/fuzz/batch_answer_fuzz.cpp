// The batch transcription's answer: the first two bytes are the status code
// (200 when both are zero), the rest the body.
#include "fuzz_check.hpp"
#include "pipeline/engine_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  if (size < 2) return 0;
  const int raw = data[0] << 8 | data[1];
  const int status = raw == 0 ? 200 : raw;
  const auto answer = read_batch_answer(status, fuzz::as_text(data + 2, size - 2));
  if (answer) {
    FUZZ_CHECK(status == 200, "only a 200 pastes");
    FUZZ_CHECK(!answer->english.empty(), "there is text to paste");
  } else if (status == 200) {
    FUZZ_CHECK(answer.error() == "empty result", "a 200 without text is an empty result");
  } else {
    FUZZ_CHECK(answer.error().starts_with("engine " + std::to_string(status) + ": "),
               "a failed status is named");
  }
  return 0;
}
