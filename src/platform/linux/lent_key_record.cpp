/*
 * Writes a lent key's record as five lines of text, reads such text back, and fetches it from
 * disk. read_record_text judges only the file it opened; what the text says is checked in
 * parse_record, which gives a whole record or nothing. format_record and parse_record share one
 * layout, so a change to the lines or their order in one needs the same in the other.
 */
#include "platform/linux/lent_key_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace tavrine::linux_shell {

namespace {

// Far more than a record of 64 + 64 symbols takes.
constexpr off_t kMaxRecordBytes = 4096;
constexpr size_t kMaxSymbols = 64;

}  // namespace

std::string format_record(const LentRecord& r) {
  std::ostringstream out;
  // Without int() the uint8_t would be written as a character: code 38 as "&".
  out << "display " << r.display << "\nothers " << r.others << "\ncode " << int(r.code) << " "
      << r.per << "\ngiven";
  for (unsigned long k : r.given) out << " " << k;
  out << "\nold";
  for (unsigned long k : r.old) out << " " << k;
  out << "\n";
  return out.str();
}

std::optional<LentRecord> parse_record(const std::string& text) {
  std::istringstream f(text);
  LentRecord r;
  std::string line, word;
  int code = 0;
  if (!std::getline(f, line) || line.rfind("display ", 0) != 0) return std::nullopt;
  r.display = line.substr(8);
  if (!std::getline(f, line)) return std::nullopt;
  std::istringstream others(line);
  if (!(others >> word >> r.others) || word != "others") return std::nullopt;
  if (!std::getline(f, line)) return std::nullopt;
  std::istringstream codes(line);
  // The range is checked while the code is still an int; narrowed first, 300 would pass as 44.
  if (!(codes >> word >> code >> r.per) || word != "code" || code < 8 || code > 255 || r.per < 1 ||
      r.per > static_cast<int>(kMaxSymbols)) {
    return std::nullopt;
  }
  r.code = static_cast<uint8_t>(code);
  for (auto* syms : {&r.given, &r.old}) {
    if (!std::getline(f, line)) return std::nullopt;
    std::istringstream in(line);
    in >> word;
    for (unsigned long k; in >> k && syms->size() < kMaxSymbols;) syms->push_back(k);
  }
  // With per 2, "old 97 65" fits and "old 97" voids the record.
  if (static_cast<int>(r.old.size()) != r.per || r.given.empty()) return std::nullopt;
  return r;
}

std::optional<std::string> read_record_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // Asked of the open descriptor, so the answers hold for the file read below even if its name is
  // replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      st.st_size <= kMaxRecordBytes) {
    // The spare byte shows a file that grew past the limit after fstat: 4097 bytes read means no
    // text, not a cut one.
    std::string bytes(static_cast<size_t>(kMaxRecordBytes) + 1, '\0');
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == bytes.size()) break;
    }
    if (got <= static_cast<size_t>(kMaxRecordBytes)) text = bytes.substr(0, got);
  }
  ::close(fd);
  return text;
}

}  // namespace tavrine::linux_shell
