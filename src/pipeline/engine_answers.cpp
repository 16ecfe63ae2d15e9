#include "pipeline/engine_answers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrine {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kSentenceEnds = "\n!.?";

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

Result<SessionSecret> read_session_secret(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return make_error("mint json: the answer is not JSON");
  if (!answer.is_object()) return make_error("no client_secret");
  const auto secret = answer.find("client_secret");
  if (secret == answer.end() || !secret->is_string()) return make_error("no client_secret");
  SessionSecret out;
  out.secret = secret->get<std::string>();
  if (const auto rid = answer.find("reservation_id"); rid != answer.end() && rid->is_string())
    out.reservation_id = rid->get<std::string>();
  return out;
}

Result<BatchAnswer> read_batch_answer(int status, std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (status != 200) {
    return make_error("engine " + std::to_string(status) + ": " + text_of("error").value_or("?"));
  }
  BatchAnswer out{text_of("english").value_or(""), text_of("arabic").value_or("")};
  if (out.english.empty()) return make_error("empty result");
  return out;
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

std::string_view FinalTextReader::take_up_to(size_t end) {
  const std::string_view segment(text_.data() + handed_, end - handed_);
  handed_ = end;
  return segment;
}

std::string_view FinalTextReader::feed(std::string_view piece) {
  // The text before this piece holds no sentence end past the handed-out part,
  // so only the new text is looked through.
  const size_t fresh = text_.size();
  text_ += decoder_.feed(piece);
  const size_t last = std::string_view(text_).substr(fresh).find_last_of(kSentenceEnds);
  if (last == std::string_view::npos) return {};
  return take_up_to(fresh + last + 1);
}

std::string_view FinalTextReader::finish() {
  text_ += decoder_.finish();
  return take_up_to(text_.size());
}

}  // namespace tavrine
