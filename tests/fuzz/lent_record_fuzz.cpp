// The lent key's record, which anyone may have put at its name: a text that
// reads gives a record whose own text reads back to the same record.
#include "fuzz_check.hpp"
#include "platform/linux/lent_key_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine::linux_shell;
  const auto record = parse_record(std::string(fuzz::as_text(data, size)));
  if (!record) return 0;
  FUZZ_CHECK(record->code >= 8, "a key code the server can have");
  FUZZ_CHECK(record->per >= 1 && record->per <= 64, "symbols per code in range");
  FUZZ_CHECK(static_cast<int>(record->old.size()) == record->per, "the old symbols of one code");
  FUZZ_CHECK(!record->given.empty() && record->given.size() <= 64, "given symbols in range");
  const auto again = parse_record(format_record(*record));
  FUZZ_CHECK(again.has_value(), "the record's own text reads");
  FUZZ_CHECK(again->display == record->display && again->others == record->others &&
                 again->code == record->code && again->per == record->per &&
                 again->given == record->given && again->old == record->old,
             "to the same record");
  return 0;
}
