#include "pipeline/finalize_stream.hpp"

#include <algorithm>
#include <optional>

#include "pipeline/engine_net.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recording_json.hpp"
#include "net/http.hpp"
#include "base/json_text.hpp"

namespace tavrine {

namespace {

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
  FinalTextReader reader;
  bool pasted = false;

  // Hands a segment to the paste unless it is blank.
  auto paste = [&](std::string_view segment) {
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
    paste(reader.feed(chunk));
    return true;
  };

  auto head = client.stream(request, handlers);
  if (status && (*status < 200 || *status > 299)) {
    return make_error("finalize " + status_with_reason(*status));
  }
  if (!head) {
    // A body cut short after a paste: what arrived is the answer, the unpasted
    // tail stays unpasted.
    if (pasted) return reader.text();
    return make_error(http::request_error_text(head.error()));
  }
  paste(reader.finish());
  if (!pasted) return make_error("empty rewrite");
  return reader.text();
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
