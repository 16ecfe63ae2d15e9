#pragma once
// The record of a key lent v for a paste, kept in a file until it is given
// back, so that the next start gives it back after a crash. The file is
// outside input: anyone may have put something at its name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrine::linux_shell {

struct LentRecord {
  std::string display;
  uint64_t others = 0;  // a fingerprint of every other key's symbols while lent
  uint8_t code = 0;     // the key code lent
  int per = 0;          // symbols per code of `old`
  std::vector<unsigned long> given;  // the symbols the key shows while lent
  std::vector<unsigned long> old;    // what it held before
};

std::string format_record(const LentRecord& r);
// Nothing when the text does not read as one of ours.
std::optional<LentRecord> parse_record(const std::string& text);
// The record's text: only a small regular file of this user's, opened without
// following a link and without waiting on a pipe.
std::optional<std::string> read_record_text(const std::filesystem::path& path);

}  // namespace tavrine::linux_shell
