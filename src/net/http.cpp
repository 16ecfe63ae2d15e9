/*
 * Runs blocking HTTP exchanges over libcurl and turns the outcome into a response or a
 * RequestError with a readable text. Client::send is a thin layer over Client::stream, which
 * creates a fresh curl handle, configures it through set_request and set_handlers, and blocks in
 * curl_easy_perform. During that call curl feeds on_header, on_body and on_progress, which share
 * one Transfer; its flags record why a callback stopped curl. Afterwards failure_of reads those
 * flags before it looks at curl's own code, because the code alone cannot tell the reasons apart.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"

namespace tavrine::http {
namespace {

// curl's global setup must not race with itself, so call_once runs it a single time even when
// several threads build their first Client together; the others wait for it to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, handed to curl's callbacks as their user pointer. The three pointers
// are borrowed: what they point to must outlive curl_easy_perform, and does, because stream holds
// it until it returns.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  bool aborted = false;
  bool too_large = false;
  uint64_t received = 0;

  // False when the receiver wants no more.
  bool deliver_head() {
    if (head_delivered) return !aborted;
    // Set before the handler runs, so later calls from on_body or stream do not invoke on_head
    // again but still get its verdict.
    head_delivered = true;
    long code = 0;
    // curl has already parsed the status line, so the code is asked of it; on_header stores only
    // the fields.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (handlers->on_head && !handlers->on_head(head)) aborted = true;
    return !aborted;
  }
};

// curl calls this once per header line, line ending included and without a terminating zero, so
// the text is bounded by size * count. Returning another length makes curl fail the transfer with
// a write error. Example: for a 100 followed by a 200, the blank line after the 100 is passed over
// because the code is below 200, and the one after the 200 delivers the head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  // Every response of the exchange (1xx, redirects) starts with its status
  // line; only the last one's headers are kept.
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The end of a final response's head: the receiver hears of it now, not
    // with the first body byte, which may never come. A redirect curl follows
    // is not final.
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    // The Location test matters: a 304 or 302 without that field is not followed, so its head is
    // delivered here. With follow_redirects off, a 302 that has one is delivered too.
    const bool followed = t.request->follow_redirects && code >= 300 && code <= 399 &&
                          t.head.header("Location").has_value();
    if (code >= 200 && !followed && !t.deliver_head()) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.headers.push_back({std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return len;
}

// The order is fixed: the head's verdict, then the size limit, then the receiver. A chunk that
// would pass the limit is withheld whole: with a limit of 100 and 90 bytes received, 10 more are
// accepted, while 11 set too_large and do not reach on_chunk.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t.deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (t.request->max_body_bytes && t.received + len > *t.request->max_body_bytes) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += len;
  if (t.handlers->on_chunk && !t.handlers->on_chunk(std::string_view(data, len))) {
    t.aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// curl calls this regularly, also while no data moves, so a stop request is noticed on a silent
// connection too. A non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK, which
// kind_of maps to Cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.request->stop.stop_requested() ? 1 : 0;
}

// Codes not listed, such as the one for too many redirects, become Other. Timeout is provisional
// here, since failure_of may narrow it to TooSlow.
RequestError::Kind kind_of(CURLcode code) {
  using K = RequestError::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return K::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return K::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return K::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return K::Refused;
    case CURLE_ABORTED_BY_CALLBACK:
      return K::Cancelled;
    default:
      return K::Other;
  }
}

// Lets a unique_ptr release the handle on each return path of stream.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Freeing the first node frees the whole list, so holding the head is enough to own it.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

// A linear search; a code outside the table gives null, which the caller must replace before
// building text.
const char* reason_phrase(int status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return nullptr;
}

}  // namespace

// Returns a copy, so the result stays valid after the head is gone. A field that is present with
// an empty value gives an empty string, not nullopt.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The extra headers are appended after Content-Type without looking for duplicates, so one of the
// same name becomes a second entry and does not replace the first.
Request post_json(std::string url, std::string json_text, std::vector<Header> extra) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

std::string status_with_reason(int status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string redacted_url(std::string_view url) {
  // The address as written (the URL parser would percent-encode and lower-case
  // it), cut before any query or fragment and without user info.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  const auto rest = url.substr(scheme_end + 3);
  // When the address ends with the host, find_first_of gives npos; min turns that into the length,
  // without which taking the path below would throw.
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = rest.substr(0, authority_end);
  // The last '@' is the divider, so a password that itself holds an '@' is removed in full.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto path = rest.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(url.substr(0, scheme_end + 3)) + std::string(authority) + std::string(path);
}

Client::Client() : Client(Options{}) {}
// The default constructor delegates here, so either way the global setup comes before the client's
// first handle.
Client::Client(Options options) : options_(std::move(options)) { global_init(); }

namespace {

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's headers, and an empty "Expect:" that keeps curl from waiting
// for "100 Continue" on large bodies; null when out of memory.
SlistPtr header_list_of(const Request& request) {
  SlistPtr list(curl_slist_append(nullptr, "Expect:"));
  if (!list) return nullptr;
  for (const auto& h : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // For a list that already has a node curl returns the same head, so the result only needs a
    // null check. curl copies the line, and on failure list frees what was built so far.
    if (!curl_slist_append(list.get(), line.c_str())) return nullptr;
  }
  return list;
}

// What to send, where it may go, its limits and whom to trust.
void set_request(CURL* c, const Request& request, const Client::Options& options,
                 curl_slist* headers, char* errbuf) {
  // curl copies string options such as this one, but not the header list, the error buffer or the
  // POST body; those must stay in place until the transfer is over.
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Without this curl may use signals for its timeouts, which does not suit transfers running on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl sends none unless told to.
  if (!options.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The same list governs the first address and any redirect, so with https_only a redirect to
  // http fails, and schemes such as file are refused in both modes.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails the request, and kind_of files it under Other.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body hold zero bytes; curl would otherwise measure it as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  if (request.stall_timeout) {
    // A limit of 0 would switch curl's speed check off, so a min_rate of 0 is raised to 1 and a
    // silent peer still trips the stall timeout.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<uint32_t>(request.min_rate, 1)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  if (options.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Clears the default certificate directory, which could otherwise be consulted beside ca_file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
}

// The head, the body and the stop token go through the transfer.
void set_handlers(CURL* c, Transfer& t) {
  // curl leaves progress calls off by default; they are turned on only for a token that can
  // receive a stop request.
  if (t.request->stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

// "host[:port]" of an address as redacted_url shows it.
std::string host_of(const std::string& shown) {
  const auto start = shown.find("://");
  if (start == std::string::npos) return shown;
  const auto rest = shown.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

// Why a transfer that curl did not complete failed.
RequestError failure_of(CURLcode code, const Transfer& t, const std::string& shown,
                        const char* errbuf) {
  // The flags come first because a callback's refusal shows up as a plain write error whatever its
  // reason. on_body sets too_large only when max_body_bytes has a value, so it can be read here.
  if (t.too_large) {
    return RequestError{RequestError::Kind::TooLarge,
                        "the response from " + shown + " is larger than " +
                            std::to_string(*t.request->max_body_bytes) + " bytes"};
  }
  if (t.aborted) {
    return RequestError{RequestError::Kind::Aborted,
                        "request to " + shown + " was stopped by its receiver"};
  }
  auto kind = kind_of(code);
  // A stall before the head was delivered stays a Timeout; TooSlow is kept for a response that had
  // begun.
  if (kind == RequestError::Kind::Timeout && t.request->stall_timeout && t.head_delivered) {
    // curl says "timed out" for every limit; its own clock tells the total one
    // apart (it counts in whole milliseconds).
    curl_off_t took_us = 0;
    curl_easy_getinfo(t.curl, CURLINFO_TOTAL_TIME_T, &took_us);
    // The extra 1000 us absorb the rounding. With a timeout of 5000 ms, 4,999,300 us counts as the
    // total limit, since 5,000,300 >= 5,000,000; a stall at 3,000,000 us falls short and becomes
    // TooSlow.
    const bool total = t.request->timeout && took_us + 1000 >= t.request->timeout->count() * 1000;
    if (!total) kind = RequestError::Kind::TooSlow;
  }
  // curl does not fill the buffer for every error. stream zeroes it beforehand, so an empty one
  // means falling back to the generic text for the code.
  const std::string detail =
      errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // The reason comes first and the place after it, so that a text cut short
  // (the HUD shows 60 characters) still says what went wrong and where.
  const std::string host = host_of(shown);
  switch (kind) {
    case RequestError::Kind::Timeout:
    case RequestError::Kind::TooSlow:
      return RequestError{kind, "timed out waiting for " + host + ": " + detail};
    case RequestError::Kind::Cancelled:
      return RequestError{kind, "request to " + shown + " was cancelled"};
    case RequestError::Kind::Connect: {
      if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        return RequestError{kind, "cannot find the address of " + host + ": " + detail};
      }
      long os_errno = 0;
      // The system's errno names the cause, such as a refused connection, more exactly than curl's
      // text; 0 means there is none to report.
      curl_easy_getinfo(t.curl, CURLINFO_OS_ERRNO, &os_errno);
      const std::string why = os_errno ? std::string(std::strerror(static_cast<int>(os_errno)))
                                       : std::string(curl_easy_strerror(code));
      return RequestError{kind, "cannot connect to " + host + ": " + why};
    }
    case RequestError::Kind::Tls:
      return RequestError{kind, "the secure connection to " + host + " failed: " + detail};
    case RequestError::Kind::Refused:
      return RequestError{kind, "the request to " + host + " was refused: " + detail};
    default:
      return RequestError{kind, detail + " (" + host + ")"};
  }
}

}  // namespace

Result<ResponseHead, RequestError> Client::stream(const Request& request,
                                                  const StreamHandlers& handlers) const {
  const std::string shown = redacted_url(request.url);
  // Checked before curl sees the address, because curl guesses a scheme when none is written; here
  // an address without one is refused as well.
  if (request.https_only && !starts_with_nocase(request.url, "https://")) {
    return RequestError{RequestError::Kind::Refused,
                        "request to " + shown + " refused: only https addresses are allowed"};
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return RequestError{RequestError::Kind::Other,
                        "request to " + shown + " failed: no curl handle"};
  const SlistPtr headers = header_list_of(request);
  if (!headers)
    return RequestError{RequestError::Kind::Other,
                        "request to " + shown + " failed: out of memory"};

  // curl keeps pointers to t and errbuf, so both live in this frame until curl_easy_perform has
  // returned.
  Transfer t;
  t.curl = curl.get();
  t.request = &request;
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {};
  set_request(curl.get(), request, options_, headers.get(), errbuf);
  set_handlers(curl.get(), t);

  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) return failure_of(code, t, shown, errbuf);
  // If no callback has delivered the head yet, the receiver gets it now; otherwise this only
  // repeats the stored verdict.
  if (!t.deliver_head()) {
    return RequestError{RequestError::Kind::Aborted,
                        "request to " + shown + " was stopped by its receiver"};
  }
  return std::move(t.head);
}

Result<Response, RequestError> Client::send(const Request& request) const {
  Response response;
  StreamHandlers handlers;
  // Capturing response by reference works because stream blocks until the last chunk is in.
  // on_head stays unset, which deliver_head takes as consent.
  handlers.on_chunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = stream(request, handlers);
  // Any part of the body that arrived before the failure is dropped along with response.
  if (!head) return head.error();
  response.head = std::move(head).value();
  return response;
}

}  // namespace tavrine::http
