#pragma once
// The HTTPS client: libcurl, one easy handle per request. Calls block; a task
// puts them on the runtime's blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tavrine::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent with Post

  // The whole exchange, from connecting to the last body byte.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Gives up when fewer than min_rate bytes a second have arrived for this
  // long (a silent or trickling peer on a long download).
  std::optional<std::chrono::seconds> stall_timeout;
  uint32_t min_rate = 1;
  bool follow_redirects = false;
  // Refuses any other scheme, also on a redirect.
  bool https_only = false;
  // A longer body fails the request instead of filling memory or disk.
  std::optional<uint64_t> max_body_bytes;
  // A stop request aborts the exchange.
  std::stop_token stop;
};

// A POST of a JSON text with its content type.
Request post_json(std::string url, std::string json_text, std::vector<Header> extra = {});

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
  int status() const { return head.status; }
};

struct RequestError {
  enum class Kind {
    Timeout,    // total or connect limit reached
    TooSlow,    // under min_rate for stall_timeout once the body had begun
    Connect,    // no connection, no address
    Tls,        // handshake or certificate check failed
    Refused,    // the request itself is not allowed (scheme, malformed address)
    TooLarge,   // body over max_body_bytes
    Aborted,    // a stream handler asked to stop
    Cancelled,  // the stop token
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

inline bool is_timeout_error(const RequestError& e) {
  return e.kind == RequestError::Kind::Timeout || e.kind == RequestError::Kind::TooSlow;
}
inline const std::string& request_error_text(const RequestError& e) { return e.text; }

// Receives a streamed response. on_head runs once, as soon as the final
// response's head has arrived, before any chunk; either handler answers false
// to stop, which ends the request with Kind::Aborted.
struct StreamHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

class Client {
 public:
  struct Options {
    // Replaces the system's trust store; only tests set it.
    std::optional<std::filesystem::path> ca_file;
    // Empty: no User-Agent header at all.
    std::string user_agent = "tavrine";
  };

  Client();
  explicit Client(Options options);

  // The whole body in memory.
  Result<Response, RequestError> send(const Request& request) const;
  // The body through the handlers; the head is given back at the end.
  Result<ResponseHead, RequestError> stream(const Request& request,
                                            const StreamHandlers& handlers) const;

 private:
  Options options_;
};

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(int status);

// "scheme://host[:port]/path": an address as error texts show it, without
// credentials, query or fragment, which may hold secrets.
std::string redacted_url(std::string_view url);

}  // namespace tavrine::http
