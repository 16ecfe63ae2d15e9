#include "pipeline/finalize_stream.hpp"

#include <algorithm>
#include <optional>

#include "pipeline/engine_net.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recording_json.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"

namespace tavrine {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kSentenceEnds = "\n!.?";

struct Reason {
  int status;
  const char* phrase;
};

// The standard reason phrases (IANA registry).
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* reason_phrase(int status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return nullptr;
}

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

// The blocking exchange: the request, the pieces, the pastes.
Result<std::string> run_finalize(const ShellHandle& app, const EngineNet& net, std::string url,
                                 std::string body, std::chrono::milliseconds timeout,
                                 std::stop_token stop) {
  const http::Client client = engine_http_client(net);
  http::Request request = http::post_json(std::move(url), std::move(body));
  request.timeout = timeout;
  request.max_body_bytes = kMaxEngineAnswerBytes;
  request.stop = std::move(stop);

  std::optional<int> status;
  Utf8StreamDecoder decoder;
  std::string text;     // everything decoded so far
  size_t paste_at = 0;  // where the text not yet handled begins
  bool pasted = false;

  // Hands [paste_at, end) to the paste unless it is blank; the position moves either way.
  auto paste_up_to = [&](size_t end) {
    const std::string_view segment(text.data() + paste_at, end - paste_at);
    paste_at = end;
    if (is_blank(segment)) return;
    // A failed paste counts as pasted: the text is on the clipboard.
    (void)inject_text(app, std::string(segment));
    pasted = true;
  };

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // The text before this piece holds no sentence end past the paste position,
    // so only the new text is looked through.
    const size_t fresh = text.size();
    text += decoder.feed(chunk);
    const size_t last = std::string_view(text).substr(fresh).find_last_of(kSentenceEnds);
    if (last != std::string_view::npos) paste_up_to(fresh + last + 1);
    return true;
  };

  auto head = client.stream(request, handlers);
  if (status && (*status < 200 || *status > 299)) {
    return make_error("finalize " + status_with_reason(*status));
  }
  if (!head) {
    // A body cut short after a paste: what arrived is the answer, the unpasted
    // tail stays unpasted.
    if (pasted) return text;
    return make_error(http::request_error_text(head.error()));
  }
  text += decoder.finish();
  if (text.size() > paste_at) paste_up_to(text.size());
  if (!pasted) return make_error("empty rewrite");
  return text;
}

}  // namespace

std::string status_with_reason(int status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string finalize_request_body(std::string_view transcript, std::string_view reservation_id,
                                  double duration_s) {
  std::string out;
  out.reserve(transcript.size() + reservation_id.size() + 80);
  out += "{\"duration\":";
  out += json_number(std::min(duration_s, 120.0));
  out += ",\"reservation_id\":";
  append_json_quoted(out, reservation_id);
  out += ",\"stream\":true,\"transcript\":";
  append_json_quoted(out, transcript);
  out += "}";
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

rt::Task<Result<std::string>> finalize_stream(ShellHandle app, std::string engine_url,
                                              std::string transcript, std::string reservation_id,
                                              double duration_s,
                                              std::chrono::milliseconds timeout) {
  EngineNet net = app->state().get<EngineNet>();
  std::string url = engine_url + "/functions/v1/finalize";
  std::string body = finalize_request_body(transcript, reservation_id, duration_s);
  // A thread of its own: an engine that is slow to answer holds up no other dictation.
  auto job = [app, net = std::move(net), url = std::move(url), body = std::move(body),
              timeout](std::stop_token stop) mutable {
    return run_finalize(app, net, std::move(url), std::move(body), timeout, std::move(stop));
  };
  auto exchange = app->runtime().on_own_thread(std::move(job));
  Result<std::string> result = co_await std::move(exchange);
  co_return result;
}

}  // namespace tavrine
