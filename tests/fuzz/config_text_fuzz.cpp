// The settings file's text: a record that reads back is written and read again
// to the same record, in both the pretty and the compact form.
#include "core/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const auto parsed = parse_config_json(fuzz::as_text(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a refusal says why");
    return 0;
  }
  for (const std::string& written :
       {serialize_config_pretty(*parsed), serialize_config_compact(*parsed)}) {
    const auto again = parse_config_json(written);
    FUZZ_CHECK(again.ok(), "a written record reads back");
    FUZZ_CHECK(*again == *parsed, "a written record reads back to the same record");
  }
  return 0;
}
