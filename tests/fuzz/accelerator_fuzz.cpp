// The accelerator grammar: a text that parses has a canonical text that parses
// to the same shortcut, and that text is its own canonical text.
#include "fuzz_check.hpp"
#include "platform/accelerator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const auto shortcut = parse_accelerator(fuzz::as_text(data, size));
  if (!shortcut) {
    FUZZ_CHECK(shortcut.error().find(" (\"") != std::string::npos, "a refusal quotes the text");
    return 0;
  }
  FUZZ_CHECK(accelerator_key_name(shortcut->key).has_value(), "a known key");
  const std::string canonical = accelerator_text(*shortcut);
  const auto again = parse_accelerator(canonical);
  FUZZ_CHECK(again.ok(), "the canonical text parses");
  FUZZ_CHECK(again->key == shortcut->key && again->modifiers == shortcut->modifiers,
             "to the same shortcut");
  FUZZ_CHECK(accelerator_text(*again) == canonical, "the canonical text is stable");
  return 0;
}
