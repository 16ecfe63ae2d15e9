// The one translation unit that compiles Beast and its TLS layer: they are slow
// to build, so everything else talks to them through websocket.hpp.
#include "net/websocket.hpp"

#include "base/ascii.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <type_traits>

namespace tavrine::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// How long a closing handshake may take before the socket is simply shut.
constexpr auto kCloseLimit = std::chrono::seconds(2);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An end of the connection as opposed to a failure: the peer's close frame, or
// the stream simply ending (many TLS servers skip close_notify).
bool is_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual rt::Task<Result<void>> open(std::vector<http::Header> headers) = 0;
  virtual rt::Task<Sent> send_text(std::string text) = 0;
  virtual rt::Task<Incoming> next() = 0;
  virtual rt::Task<void> close() = 0;
  virtual void drop() = 0;
};

namespace {

std::string stage_error(std::string_view stage, const boost::system::error_code& ec) {
  return std::string(stage) + ": " + ec.message();
}

template <class NextLayer>
struct StreamImpl final : Connection::Impl {
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <class... Args>
  StreamImpl(Target t, std::shared_ptr<asio::ssl::context> tls, asio::any_io_executor exec,
             Args&&... args)
      : target(std::move(t)),
        tls_context(std::move(tls)),
        resolver(exec),
        ws(exec, std::forward<Args>(args)...) {}

  const Target target;
  // The TLS context outlives the stream that uses it.
  std::shared_ptr<asio::ssl::context> tls_context;
  tcp::resolver resolver;
  websocket::stream<NextLayer> ws;
  beast::flat_buffer read_buffer;
  bool dropped = false;

  rt::Task<Result<void>> open(std::vector<http::Header> headers) override {
    auto resolve = resolver.async_resolve(target.host, target.port, kTok);
    auto [rec, endpoints] = co_await std::move(resolve);
    // A connect would open the socket again after a drop.
    if (dropped) co_return make_error("the connection was dropped");
    if (rec) co_return make_error("resolve " + target.host + ": " + rec.message());
    auto connect = beast::get_lowest_layer(ws).async_connect(endpoints, kTok);
    auto [cec, ep] = co_await std::move(connect);
    (void)ep;
    if (cec) co_return make_error(stage_error("connect", cec));
    boost::system::error_code ignored;
    // Small appends every few hundred milliseconds: do not let Nagle hold them back.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (kTls) {
      auto tls_shake = ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTok);
      auto [tec] = co_await std::move(tls_shake);
      if (tec) co_return make_error(stage_error("tls", tec));
    }

    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // Beast adds no User-Agent of its own today; make sure none goes out.
      req.erase(beast::http::field::user_agent);
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    // Each message as one frame, as the service expects a whole append per frame.
    ws.auto_fragment(false);
    ws.read_message_max(kMaxMessageBytes);
    websocket::response_type response;
    auto shake = ws.async_handshake(response, target.host_header, target.path, kTok);
    auto [ec] = co_await std::move(shake);
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        co_return make_error("handshake: the server declined the upgrade with HTTP " +
                             std::to_string(response.result_int()) + " " +
                             std::string(response.reason()));
      }
      co_return make_error(stage_error("handshake", ec));
    }
    co_return Result<void>{};
  }

  rt::Task<Sent> send_text(std::string text) override {
    ws.text(true);
    auto op = ws.async_write(asio::buffer(text), kTok);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    Sent sent;
    if (ec) {
      sent.ok = false;
      sent.error = ec.message();
      // Sends are never cancelled: an abort comes from the stream's own state.
      sent.aborted = ec == asio::error::operation_aborted;
    }
    co_return sent;
  }

  rt::Task<Incoming> next() override {
    auto op = ws.async_read(read_buffer, kTok);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    Incoming in;
    if (ec) {
      // A failed read may leave part of a message behind.
      read_buffer.consume(read_buffer.size());
      in.kind = is_end(ec) ? Incoming::Kind::Closed : Incoming::Kind::Error;
      if (in.kind == Incoming::Kind::Closed) {
        in.transport = ec != websocket::error::closed;
        if (in.transport) in.data = ec.message();
      } else {
        in.data = ec.message();
        // The socket itself failed (a reset, a broken pipe; an abort echoes
        // such a failure met by a send first), not the protocol or the TLS
        // session on top of it.
        in.transport = ec.category() == boost::system::system_category();
      }
      co_return in;
    }
    in.kind = ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
    in.data = beast::buffers_to_string(read_buffer.data());
    read_buffer.consume(read_buffer.size());
    // Keep no room for the largest message once it is handled.
    if (read_buffer.capacity() > 64 * 1024) read_buffer.shrink_to_fit();
    co_return in;
  }

  rt::Task<void> close() override {
    if (!ws.is_open()) co_return;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // No code and no reason: the frame goes out with an empty payload.
    auto op = ws.async_close(websocket::close_reason{}, kTok);
    auto [ec] = co_await std::move(op);
    (void)ec;
  }

  void drop() override {
    dropped = true;
    resolver.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::create(boost::asio::any_io_executor exec,
                                                       Target target, std::string ca_file) {
  if (!target.tls) {
    return std::make_unique<Connection>(
        std::make_unique<PlainImpl>(std::move(target), nullptr, exec));
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return make_error("tls: cannot load " + ca_file + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return make_error(stage_error("tls: no system trust store", ec));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);

  const std::string host = target.host;
  auto impl = std::make_unique<TlsImpl>(std::move(target), ctx, exec, *ctx);
  auto& tls = impl->ws.next_layer();
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  // SNI carries names only, never an address.
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    return make_error("tls: cannot set the server name " + host);
  }
  return std::make_unique<Connection>(std::move(impl));
}

rt::Task<Result<void>> Connection::open(std::vector<http::Header> headers) {
  for (const auto& h : headers) {
    if (!is_header_value(h.value)) co_return make_error("the header " + h.name + " is not valid");
  }
  auto op = impl_->open(std::move(headers));
  co_return co_await std::move(op);
}

rt::Task<Sent> Connection::send_text(std::string text) {
  auto op = impl_->send_text(std::move(text));
  co_return co_await std::move(op);
}

rt::Task<Incoming> Connection::next() {
  auto op = impl_->next();
  co_return co_await std::move(op);
}

rt::Task<void> Connection::close() {
  auto op = impl_->close();
  co_await std::move(op);
}

void Connection::drop() { impl_->drop(); }

}  // namespace tavrine::ws
