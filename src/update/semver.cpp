/*
 * Reads a version strictly from left to right with a cursor over the text, writes it back as text,
 * and orders two versions by precedence. Each parsing step either moves the cursor past what it
 * accepted or returns an error that names the part and the offending character. The comparison
 * relies on the parser's refusal of leading zeros in numeric pre-release identifiers, so the two
 * must change together.
 */
#include "update/semver.hpp"

#include <cstdio>
#include <optional>

namespace tavrine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte UTF-8 character is
// refused.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The empty string is not a number, although the loop finds nothing wrong with it.
bool is_numeric(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::string show(char c) {
  // Without the cast a byte such as 0xC3 could be negative as a char and print as FFFFFFC3. With
  // it, the text is "byte 0xC3".
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u <= 0x7E) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
  return buf;
}

// A cursor over text it does not own, so the text must outlive it. peek() reads without a bounds
// check: call it only after at_end() has returned false.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<uint64_t> number(const char* part) {
    const std::string where = std::string(" while parsing ") + part + " version number";
    if (at_end()) return make_error("unexpected end of input" + where);
    if (!is_digit(peek())) return make_error("unexpected character " + show(peek()) + where);
    size_t start = pos_;
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      auto digit = static_cast<uint64_t>(peek() - '0');
      // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
      // next digit 5 gives exactly UINT64_MAX and passes; for a 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) {
        return make_error(std::string("value of ") + part + " version number is too large");
      }
      value = value * 10 + digit;
      ++pos_;
    }
    // A lone "0" is valid; "01" is not.
    if (pos_ - start > 1 && in_[start] == '0') {
      return make_error(std::string("invalid leading zero in ") + part + " version number");
    }
    return value;
  }

  Result<void> dot_after(const char* part) {
    if (at_end()) {
      return make_error(std::string("unexpected end of input after ") + part + " version number");
    }
    if (peek() != '.') {
      return make_error("unexpected character " + show(peek()) + " after " + part +
                        " version number");
    }
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to `stop` or the end.
  Result<std::vector<std::string>> identifiers(const char* what, bool numeric_rule,
                                               std::optional<char> stop) {
    std::vector<std::string> out;
    while (true) {
      size_t start = pos_;
      // With no stop character the comparison with the empty optional is never equal, so the
      // identifiers run to the end of the text.
      while (!at_end() && peek() != '.' && peek() != stop) {
        if (!is_ident_char(peek())) {
          return make_error("unexpected character " + show(peek()) + " in " + what);
        }
        ++pos_;
      }
      std::string_view id = in_.substr(start, pos_ - start);
      // Catches "1.0.0-", "a..b" and a trailing dot alike: after a dot the loop always expects
      // another identifier.
      if (id.empty()) return make_error(std::string("empty identifier segment in ") + what);
      if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0') {
        return make_error(std::string("invalid leading zero in ") + what);
      }
      out.emplace_back(id);
      // The stop character stays unread for the caller: "rc.1+5" gives "rc" and "1" and leaves the
      // cursor on the '+'.
      if (at_end() || peek() == stop) return out;
      ++pos_;  // the '.'
    }
  }

  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skip() { ++pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Pre-release identifiers: numeric ones by value and below alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_numeric(a);
  bool bn = is_numeric(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Digit strings of equal length sort as text just as they do by value, so numbers too long for
    // uint64_t compare correctly as well.
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::str() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier brings the section's mark and the others a dot, so an empty list writes
  // nothing: "1.2.3-rc.1+5" comes back as it was parsed.
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Just one side is a pre-release, and it is the lower: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1. Two
  // releases have empty lists and come out equal.
  return a.pre.size() <=> b.pre.size();
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semver version");
  Parser p(text);
  SemVer v;
  auto major = p.number("major");
  if (!major) return Error{major.error()};
  v.major = *major;
  if (auto r = p.dot_after("major"); !r) return Error{r.error()};
  auto minor = p.number("minor");
  if (!minor) return Error{minor.error()};
  v.minor = *minor;
  if (auto r = p.dot_after("minor"); !r) return Error{r.error()};
  auto patch = p.number("patch");
  if (!patch) return Error{patch.error()};
  v.patch = *patch;
  // The '-' counts as a pre-release mark only directly after the patch number; in "1.0.0+a-b" it
  // belongs to the build identifier "a-b".
  if (!p.at_end() && p.peek() == '-') {
    p.skip();
    auto pre = p.identifiers("pre-release identifier", true, '+');
    if (!pre) return Error{pre.error()};
    v.pre = std::move(*pre);
  }
  if (!p.at_end() && p.peek() == '+') {
    p.skip();
    auto build = p.identifiers("build metadata", false, std::nullopt);
    if (!build) return Error{build.error()};
    v.build = std::move(*build);
  }
  if (!p.at_end()) {
    return make_error("unexpected character " + show(p.peek()) + " after patch version number");
  }
  return v;
}

}  // namespace tavrine
