#pragma once
// A WebSocket client over TCP or TLS, behind a plain interface so that only
// websocket.cpp compiles Beast. Ping and pong frames are answered inside.
//
// A connection belongs to one executor, normally a strand: every operation is
// started from a coroutine running on it. One next() and one send_text() (or
// close()) may be in flight at the same time; next() must be awaited by one
// reader only, since cancelling a read would fail the whole connection.
// A message larger than kMaxMessageBytes fails the read.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace tavrine::ws {

// Where a ws:// or wss:// address leads.
struct Target {
  bool tls = false;
  std::string host;         // without brackets: what DNS, SNI and the certificate check see
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // the authority as written, for the Host header
  std::string path;         // path and query, at least "/"
};

// Fails with a short reason for anything but ws://host[:port][/path][?query]
// or wss://... (no user info, no fragment).
Result<Target> parse_url(std::string_view url);

// True when the text may go into an HTTP header value: no control character
// other than the horizontal tab.
bool is_header_value(std::string_view value);

inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;

struct Incoming {
  enum class Kind {
    Text,
    Binary,
    Closed,  // a close frame from the peer, or the end of the connection
    Error,   // a receive error; `data` says what
  };
  Kind kind = Kind::Closed;
  std::string data;  // the message; for Error, and Closed without a close frame: why
  // Error: the TCP connection itself failed (a reset, a broken pipe, or an
  // abort echoing such a failure that a send met first), as opposed to the
  // WebSocket or TLS session on top of it. Closed: the stream ended without a
  // close frame (a reset is reported once, so a send may have had it).
  bool transport = false;
};

struct Sent {
  bool ok = true;
  std::string error;
  // The stream had already failed or closed, so the message never left; the
  // reason is what next() gives.
  bool aborted = false;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection to `target`, not yet opened: the system trust store for TLS,
  // or only `ca_file` when given.
  static Result<std::unique_ptr<Connection>> create(boost::asio::any_io_executor exec,
                                                    Target target, std::string ca_file);
  // TCP, TLS when the target asks for it (SNI and a host-name check), then the
  // client handshake with `headers` added to the opening request and nothing
  // else. Once. A drop() while it runs makes it fail.
  rt::Task<Result<void>> open(std::vector<http::Header> headers);

  // One text message in a single frame, written whole before this returns.
  rt::Task<Sent> send_text(std::string text);
  // The next message; after Closed or Error there is nothing more.
  rt::Task<Incoming> next();
  // Sends a close frame without status or reason and waits, briefly, for the
  // peer's answer. Errors are ignored: the connection is finished either way.
  rt::Task<void> close();
  // Shuts the socket now; a pending open() or next() then ends. From the
  // executor only.
  void drop();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrine::ws
