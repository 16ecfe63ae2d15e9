#include "base/utf8.hpp"

namespace tavrine {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The next code point of s from i (i advances), or -1 for a byte that starts no
// well-formed character (i then moves past that byte only).
long next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string first_scalars(std::string_view utf8, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Every byte but a continuation byte starts a scalar value.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && count++ == n) {
      return std::string(utf8.substr(0, i));
    }
  }
  return std::string(utf8);
}

void Utf8StreamDecoder::start(unsigned char b, std::string& out) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
    return;
  }
  // The well-formed sequences and the range of each one's second byte.
  if (b >= 0xC2 && b <= 0xDF) {
    need_ = 1, lo_ = 0x80, hi_ = 0xBF;
  } else if (b == 0xE0) {
    need_ = 2, lo_ = 0xA0, hi_ = 0xBF;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need_ = 2, lo_ = 0x80, hi_ = 0xBF;
  } else if (b == 0xED) {
    need_ = 2, lo_ = 0x80, hi_ = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need_ = 3, lo_ = 0x90, hi_ = 0xBF;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need_ = 3, lo_ = 0x80, hi_ = 0xBF;
  } else if (b == 0xF4) {
    need_ = 3, lo_ = 0x80, hi_ = 0x8F;  // nothing past U+10FFFF
  } else {
    out += kReplacement;
    return;
  }
  pending_[0] = b;
  have_ = 1;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (need_ == 0) {
      start(b, out);
      continue;
    }
    if (b >= lo_ && b <= hi_) {
      pending_[have_++] = b;
      lo_ = 0x80, hi_ = 0xBF;
      if (--need_ == 0) {
        out.append(reinterpret_cast<const char*>(pending_), static_cast<size_t>(have_));
        have_ = 0;
      }
      continue;
    }
    // What was read so far is a maximal subpart: one replacement, and this byte
    // starts afresh.
    out += kReplacement;
    need_ = 0, have_ = 0;
    start(b, out);
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (need_ == 0) return {};
  need_ = 0, have_ = 0;
  return kReplacement;
}

bool is_blank(std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    if (!is_white_space(next_code_point(utf8, i))) return false;
  }
  return true;
}

}  // namespace tavrine
