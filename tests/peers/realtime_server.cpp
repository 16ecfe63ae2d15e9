/*
 * Runs a scripted WebSocket peer as coroutines on one server thread. accept_loop() gives each
 * socket a record index and its own copy of the script, so a script must be set before the client
 * connects. serve() then does the handshakes and the authorization check, starts writer() beside
 * it and awaits reader(). The reader turns frames into records and queues the script's replies,
 * which the writer sends in order. Queues and sockets belong to the server thread; records and the
 * current script are shared with the test thread under mu_, and each record change wakes
 * wait_for().
 */
#include "realtime_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "test_ca.hpp"
#include "update/minisign.hpp"

namespace tavrine::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown. An exception would leave
// serve() before finish(), and the record would never get its End entry.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}  // namespace

RtAction RtAction::text(std::string payload) { return {Kind::Text, std::move(payload), {}}; }
RtAction RtAction::binary(std::string payload) { return {Kind::Binary, std::move(payload), {}}; }
RtAction RtAction::ping() { return {Kind::Ping, {}, {}}; }
RtAction RtAction::close() { return {Kind::Close, {}, {}}; }
RtAction RtAction::end() { return {Kind::End, {}, {}}; }
RtAction RtAction::reset() { return {Kind::Reset, {}, {}}; }
RtAction RtAction::sleep(std::chrono::milliseconds d) { return {Kind::Sleep, {}, d}; }
// dump() throws on text that is not valid UTF-8. Keys come out sorted, so delta("hi") starts with
// {"delta":"hi","type":...
RtAction RtAction::delta(const std::string& text) {
  return RtAction::text(nlohmann::json{
      {"type", "conversation.item.input_audio_transcription.delta"}, {"delta", text}}.dump());
}
RtAction RtAction::completed(const std::string& transcript) {
  return RtAction::text(
      nlohmann::json{{"type", "conversation.item.input_audio_transcription.completed"},
                     {"transcript", transcript}}
          .dump());
}
// Only the writer's text and binary branch reads `times`; with 0 the frame is taken from the queue
// and nothing is sent.
RtAction RtAction::repeated(RtAction frame, size_t times) {
  frame.times = times;
  return frame;
}
// The argument is pasted in unescaped, so it must itself be a JSON value: {"code":"x"} gives
// {"error":{"code":"x"},"type":"error"}.
RtAction RtAction::error(const std::string& error_json) {
  return RtAction::text(R"({"error":)" + error_json + R"(,"type":"error"})");
}

size_t RtConnection::count(RtReceived::Kind kind) const {
  size_t n = 0;
  for (const auto& r : received) n += r.kind == kind ? 1 : 0;
  return n;
}

std::vector<RtReceived::Kind> RtConnection::kinds() const {
  std::vector<RtReceived::Kind> out;
  for (const auto& r : received) out.push_back(r.kind);
  return out;
}

// The pointer leads into this record. connection() returns a copy, so that copy has to be kept for
// as long as the pointer is used.
const std::string* RtConnection::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

namespace {

// Records into the owner, which only Impl may touch.
void record_on(RealtimeServer& s, size_t i, const std::function<void(RtConnection&)>& f);

// Hides the stream type, so that one list can hold plain and TLS connections alike.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void kill() = 0;
  virtual void enqueue(std::vector<RtAction> actions) = 0;
};

// One accepted connection. Everything runs on the server's single thread.
template <class NextLayer>
struct Conn final : ConnBase {
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <class... Args>
  Conn(RealtimeServer& owner, size_t index, RtScript script, asio::io_context& ioc,
       Args&&... args)
      : owner(owner),
        index(index),
        script(std::move(script)),
        ws(std::forward<Args>(args)...),
        bell(ioc),
        pause(ioc),
        hold(ioc) {}

  RealtimeServer& owner;
  const size_t index;
  // Fixed at accept time; a later script() call does not reach this connection.
  const RtScript script;
  websocket::stream<NextLayer> ws;
  asio::steady_timer bell;   // rung (cancelled) when actions are queued or the end comes
  asio::steady_timer pause;  // Sleep actions
  asio::steady_timer hold;   // hold_reads
  std::deque<RtAction> actions;
  // Tells the writer to stop and the reader not to start another read. Set before the timers are
  // cancelled, so that whoever wakes sees it.
  bool finished = false;
  bool peer_closed = false;  // the peer sent its close frame first
  size_t appends = 0;
  size_t commits = 0;
  bool appends_fired = false;

  // Cancelling the bell wakes a waiting writer. If the writer is busy the cancel does nothing, and
  // it finds the new actions when it next looks at the queue. No wake-up is lost in between,
  // because both run on one thread.
  void enqueue(std::vector<RtAction> more) override {
    for (auto& a : more) actions.push_back(std::move(a));
    bell.cancel();
  }

  // Closing makes a pending read fail, which is how the reader, and through it serve(), gets to
  // its end. The writer, finish() and kill() may all come here for one connection, hence the
  // is_open() test.
  void close_socket() {
    hold.cancel();  // the reader then finds the socket closed at once
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) sock.close(ec);
  }

  // Leaves no End entry itself: the operations it breaks off return errors, and serve() then
  // reaches finish(), which records it.
  void kill() override {
    finished = true;
    bell.cancel();
    pause.cancel();
    hold.cancel();
    close_socket();
  }

  void record(const std::function<void(RtConnection&)>& change) { record_on(owner, index, change); }
};

}  // namespace

struct RealtimeServer::Impl {
  Impl(RealtimeServer& owner, Transport transport) : owner(owner), transport(transport) {}

  RealtimeServer& owner;
  const Transport transport;
  asio::io_context ioc{1};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // Keeps run() from returning for lack of work until the destructor lets go of it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(ioc)};
  // Touched on the server thread only.
  std::vector<std::weak_ptr<ConnBase>> live;
  // Set after the upgrade, so a refused connection does not take the place: if connection 0 is
  // open and connection 1 got a 401, act() still reaches 0.
  std::weak_ptr<ConnBase> newest;
  bool stopping = false;
  std::thread thread;

  static void update(RealtimeServer& s, size_t i, const std::function<void(RtConnection&)>& f) {
    s.update(i, f);
  }

  asio::awaitable<void> accept_loop();

  // The coroutines take the shared_ptr by value, so their frames keep the connection alive across
  // each suspension. `live` and `newest` hold weak pointers and expire once the last frame is
  // gone.
  template <class NextLayer>
  static asio::awaitable<void> serve(Impl* impl, std::shared_ptr<Conn<NextLayer>> self);
  template <class NextLayer>
  static asio::awaitable<void> writer(std::shared_ptr<Conn<NextLayer>> self);
  template <class NextLayer>
  static asio::awaitable<void> reader(std::shared_ptr<Conn<NextLayer>> self);
  template <class NextLayer>
  static asio::awaitable<void> swallow(std::shared_ptr<Conn<NextLayer>> self);
  template <class NextLayer>
  static void on_text(Conn<NextLayer>& c, std::string text);
  template <class NextLayer>
  static void finish(Conn<NextLayer>& c);
};

namespace {
void record_on(RealtimeServer& s, size_t i, const std::function<void(RtConnection&)>& f) {
  RealtimeServer::Impl::update(s, i, f);
}
}  // namespace

// Ends at the first failed accept, which is also how closing the acceptor stops it.
asio::awaitable<void> RealtimeServer::Impl::accept_loop() {
  for (;;) {
    auto accepting = acceptor.async_accept(kTok);
    auto [ec, sock] = co_await std::move(accepting);
    if (ec || stopping) co_return;
    boost::system::error_code ignored;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    sock.set_option(tcp::no_delay(true), ignored);
    // The record exists before any handshake, so connections that fail or are refused later are
    // counted and keep their index too.
    const size_t index = owner.add_connection();
    RtScript script;
    {
      // Held for the copy alone: a lock kept over a co_await would block the test thread while
      // this one is suspended.
      std::lock_guard lock(owner.mu_);
      script = owner.script_;
    }
    if (transport == Transport::Tls) {
      using L = beast::ssl_stream<beast::tcp_stream>;
      auto c = std::make_shared<Conn<L>>(owner, index, std::move(script), ioc, std::move(sock), ssl);
      live.push_back(c);
      asio::co_spawn(ioc, serve<L>(this, std::move(c)), asio::detached);
    } else {
      using L = beast::tcp_stream;
      auto c = std::make_shared<Conn<L>>(owner, index, std::move(script), ioc, std::move(sock));
      live.push_back(c);
      asio::co_spawn(ioc, serve<L>(this, std::move(c)), asio::detached);
    }
  }
}

// serve() calls this once, on whichever path it leaves. Nothing is read after it, so End stays the
// last entry. The cancelled timers wake the writer, which sees `finished` and returns.
template <class NextLayer>
void RealtimeServer::Impl::finish(Conn<NextLayer>& c) {
  c.finished = true;
  c.bell.cancel();
  c.pause.cancel();
  c.hold.cancel();
  c.close_socket();
  c.record([](RtConnection& r) {
    r.ended = true;
    r.received.push_back({RtReceived::Kind::End, {}, 0});
  });
}

template <class NextLayer>
asio::awaitable<void> RealtimeServer::Impl::serve(Impl* impl,
                                                  std::shared_ptr<Conn<NextLayer>> self) {
  // Has to be decided at compile time, since a plain TCP stream has no async_handshake.
  if constexpr (Conn<NextLayer>::kTls) {
    auto shaking = self->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTok);
    auto [ec] = co_await std::move(shaking);
    if (ec) {
      finish(*self);
      co_return;
    }
  }
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  // The request is read here rather than by the WebSocket layer, so that it can be recorded and
  // checked before the upgrade is granted.
  auto reading = bhttp::async_read(self->ws.next_layer(), buffer, req, kTok);
  auto [rec, n] = co_await std::move(reading);
  (void)n;
  if (rec) {
    finish(*self);
    co_return;
  }
  {
    std::string target(req.target());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Recorded before the check, so a test can also look at a request that was refused.
    self->record([&](RtConnection& r) {
      r.target = target;
      r.headers = headers;
    });
  }
  // A missing header reads as an empty string and so fails the comparison, which is exact and
  // case-sensitive.
  const bool authorized = req[bhttp::field::authorization] == "Bearer " + self->script.secret;
  // A request that is no WebSocket upgrade gets the same 401, even with the right token.
  if (!websocket::is_upgrade(req) || !authorized) {
    bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = "unauthorized";
    res.keep_alive(false);
    // Sets Content-Length from the body, here 12, so it must come after the body is filled in.
    res.prepare_payload();
    auto writing = bhttp::async_write(self->ws.next_layer(), res, kTok);
    auto [wec, wn] = co_await std::move(writing);
    (void)wec;
    (void)wn;
    finish(*self);
    co_return;
  }
  // Takes the parsed request, as its bytes have already left the stream.
  auto accepting = self->ws.async_accept(req, kTok);
  auto [aec] = co_await std::move(accepting);
  if (aec) {
    finish(*self);
    co_return;
  }
  self->record([](RtConnection& r) { r.upgraded = true; });
  // A test woken by `upgraded` may call act() at once. Its handler is posted to this thread and
  // cannot run before this coroutine suspends; by then `newest` is set and on_open stands first in
  // the queue.
  impl->newest = self;
  self->enqueue(self->script.on_open);
  asio::co_spawn(impl->ioc, writer<NextLayer>(self), asio::detached);
  // The connection lasts as long as its reader. A writer that stops early leaves the cleaning up
  // to finish() below.
  auto reads = reader<NextLayer>(self);
  co_await std::move(reads);
  finish(*self);
}

template <class NextLayer>
void RealtimeServer::Impl::on_text(Conn<NextLayer>& c, std::string text) {
  // With exceptions off, broken JSON gives a discarded value that is no object; `type` then stays
  // empty and the frame is recorded as OtherText.
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  RtReceived r{RtReceived::Kind::OtherText, std::move(text), 0};
  std::string type;
  if (msg.is_object() && msg.contains("type") && msg["type"].is_string()) type = msg["type"];
  std::string pcm;
  if (type == "input_audio_buffer.append" && msg.contains("audio") && msg["audio"].is_string()) {
    // An append whose audio does not decode stays OtherText, and does not count towards
    // after_appends.
    if (auto bytes = decode_base64(msg["audio"].get<std::string>())) {
      r.kind = RtReceived::Kind::Append;
      // Two bytes per sample: 4800 bytes are 2400 samples.
      r.samples = bytes->size() / 2;
      pcm = std::move(*bytes);
    }
  } else if (type == "input_audio_buffer.commit") {
    r.kind = RtReceived::Kind::Commit;
  }
  // Copied now because `r` is moved into the record below.
  const auto kind = r.kind;
  // Audio and entry go in under one lock, so a waiting test never sees one without the other.
  c.record([&](RtConnection& rec) {
    rec.pcm += pcm;
    rec.received.push_back(std::move(r));
  });
  if (kind == RtReceived::Kind::Append) {
    ++c.appends;
    // With after_appends at 3 the third append queues the actions and the flag keeps the fourth
    // from doing so again. 0 acts like 1, as the test is only made when an append arrives.
    if (!c.appends_fired && c.appends >= c.script.after_appends) {
      c.appends_fired = true;
      c.enqueue(c.script.on_appends);
    }
  } else if (kind == RtReceived::Kind::Commit) {
    ++c.commits;
    // enqueue() takes a copy, so the script's list is still whole for the next commit.
    c.enqueue(c.script.on_commit);
  }
}

template <class NextLayer>
asio::awaitable<void> RealtimeServer::Impl::reader(std::shared_ptr<Conn<NextLayer>> self) {
  // While reads are held, the bytes waiting unread in the socket are noted, so a
  // test can tell when the client's writing has backed up.
  if (self->script.hold_reads.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + self->script.hold_reads;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      // Sleeps in slices of at most 20 ms, the last one cut to end on time: a hold of 50 ms waits
      // 20, 20 and 10.
      self->hold.expires_at(std::min(until, now + std::chrono::milliseconds(20)));
      auto waiting = self->hold.async_wait(kTok);
      auto [ec] = co_await std::move(waiting);
      if (ec) break;  // cancelled: the connection is closing
      auto& sock = beast::get_lowest_layer(self->ws).socket();
      if (!sock.is_open()) break;
      int unread = 0;
      // Asks the kernel how much waits in the socket without taking any of it. Under TLS these are
      // encrypted bytes.
      if (::ioctl(sock.native_handle(), FIONREAD, &unread) == 0 && unread > 0) {
        self->record([&](RtConnection& r) {
          r.unread_while_held = std::max(r.unread_while_held, static_cast<size_t>(unread));
        });
      }
    }
  }
  beast::flat_buffer buffer;
  while (!self->finished) {
    // Yields one whole message, however many frames it came in. Pings and pongs are dealt with
    // inside this call and leave no record.
    auto reading = self->ws.async_read(buffer, kTok);
    auto [ec, n] = co_await std::move(reading);
    (void)n;
    if (ec) {
      // `closed` means a close frame was exchanged; a connection that just breaks gives another
      // error and gets no Close entry.
      if (ec == websocket::error::closed && !self->peer_closed) {
        const auto& why = self->ws.reason();
        std::string code = why.code == websocket::close_code::none ? "" : std::to_string(why.code);
        self->record([&](RtConnection& r) {
          r.received.push_back({RtReceived::Kind::Close, std::move(code), 0});
        });
      }
      co_return;
    }
    if (self->ws.got_text()) {
      on_text(*self, beast::buffers_to_string(buffer.data()));
      // Tested after on_text(), so the commit is already recorded and its replies are queued; the
      // writer still sends them while the reader swallows.
      if (self->script.swallow_after_commit && self->commits > 0) {
        auto swallowing = swallow(self);
        co_await std::move(swallowing);
        co_return;
      }
    } else {
      self->record([](RtConnection& r) { r.received.push_back({RtReceived::Kind::Binary, {}, 0}); });
    }
    // Reads append to the buffer; without this the next message would begin with the text of this
    // one.
    buffer.consume(buffer.size());
  }
}

template <class NextLayer>
asio::awaitable<void> RealtimeServer::Impl::swallow(std::shared_ptr<Conn<NextLayer>> self) {
  char bytes[4096];
  for (;;) {
    // Reads beneath the WebSocket layer but above TLS, so what is kept are decrypted, still framed
    // bytes.
    auto reading = self->ws.next_layer().async_read_some(asio::buffer(bytes), kTok);
    auto [ec, n] = co_await std::move(reading);
    // Looked at before the error, so bytes that arrive together with one are kept.
    if (n > 0) {
      const std::string got(bytes, n);
      self->record([&](RtConnection& r) { r.swallowed += got; });
    }
    if (ec) co_return;
  }
}

// The only coroutine that sends queued frames, one at a time, because Beast allows no second
// async_write while one is pending.
template <class NextLayer>
asio::awaitable<void> RealtimeServer::Impl::writer(std::shared_ptr<Conn<NextLayer>> self) {
  for (;;) {
    while (self->actions.empty() && !self->finished) {
      // With no deadline, only a cancel ends this wait. The error is therefore the normal wake-up,
      // and the loop checks again for the reason.
      self->bell.expires_at(asio::steady_timer::time_point::max());
      auto waiting = self->bell.async_wait(kTok);
      auto [ec] = co_await std::move(waiting);
      (void)ec;
    }
    if (self->finished) co_return;
    // Moved out of the queue into this frame, since async_write reads a.data until it completes.
    RtAction a = std::move(self->actions.front());
    self->actions.pop_front();
    boost::system::error_code ec;
    switch (a.kind) {
      case RtAction::Kind::Text:
      case RtAction::Kind::Binary: {
        // The stream remembers this setting, so it is set anew for each action.
        self->ws.text(a.kind == RtAction::Kind::Text);
        for (size_t k = 0; k < a.times && !ec; ++k) {
          auto writing = self->ws.async_write(asio::buffer(a.data), kTok);
          auto [wec, wn] = co_await std::move(writing);
          (void)wn;
          ec = wec;
        }
        break;
      }
      case RtAction::Kind::Ping: {
        auto pinging = self->ws.async_ping({}, kTok);
        auto [pec] = co_await std::move(pinging);
        ec = pec;
        break;
      }
      case RtAction::Kind::Close: {
        // Set before suspending: the reader may see the client's answer while the close is still
        // under way, and must not record it as the client's own.
        self->peer_closed = true;
        auto closing = self->ws.async_close(websocket::close_code::normal, kTok);
        auto [cec] = co_await std::move(closing);
        (void)cec;
        self->close_socket();
        // Close, End and Reset end the writer, so actions queued behind them are not run.
        co_return;
      }
      case RtAction::Kind::End: {
        auto& sock = beast::get_lowest_layer(self->ws).socket();
        boost::system::error_code ignored;
        // Acts on the TCP socket directly, so a TLS client gets no TLS closing message either.
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        self->close_socket();
        co_return;
      }
      case RtAction::Kind::Reset: {
        auto& sock = beast::get_lowest_layer(self->ws).socket();
        boost::system::error_code ignored;
        // A linger time of zero makes the close drop unsent data and send RST instead of FIN.
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        self->close_socket();
        co_return;
      }
      case RtAction::Kind::Sleep: {
        // Delays only the actions behind it; the reader goes on recording. The sleep is cut short
        // only by finish() or kill(), and both set `finished`, so the loop then ends.
        self->pause.expires_after(a.delay);
        auto waiting = self->pause.async_wait(kTok);
        auto [sec] = co_await std::move(waiting);
        (void)sec;
        break;
      }
    }
    if (ec) co_return;
  }
}

// Impl is built before mu_ and records_, so its constructor may do no more with the owner than
// keep the reference.
RealtimeServer::RealtimeServer(Transport transport, const std::filesystem::path& dir)
    : impl_(std::make_unique<Impl>(*this, transport)) {
  if (transport == Transport::Tls) {
    ca_file_ = dir / "realtime-ca.pem";
    TestCertificates certs(ca_file_);
    if (!certs.use_in(impl_->ssl.native_handle()))
      throw std::runtime_error("realtime peer: the test certificate was refused");
  }
  // Port 0 lets the system pick a free one, which is read back after the bind.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  // A small window (inherited by accepted sockets) lets a test back the
  // client's writes up by not reading.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Nothing runs until the thread below calls run(). That thread starts last, when all it uses is
  // set up; the socket already listens, so a client can connect as soon as the constructor
  // returns.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

RealtimeServer::~RealtimeServer() {
  // Posted, because the acceptor and `live` belong to the server thread. Closing everything makes
  // the pending operations fail and the coroutines finish, so run() returns once the guard is gone
  // and the join ends.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& w : impl->live) {
      if (auto c = w.lock()) c->kill();
    }
  });
  impl_->guard.reset();
  impl_->thread.join();
}

std::string RealtimeServer::base() const {
  return std::string(ca_file_.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_);
}

void RealtimeServer::script(RtScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// Posted so that the queue is touched on the server thread only. If no upgraded connection is
// left, the actions are dropped without notice.
void RealtimeServer::act(std::vector<RtAction> actions) {
  asio::post(impl_->ioc, [impl = impl_.get(), actions = std::move(actions)]() mutable {
    if (auto c = impl->newest.lock()) c->enqueue(std::move(actions));
  });
}

size_t RealtimeServer::connections() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

RtConnection RealtimeServer::connection(size_t i) const {
  std::lock_guard lock(mu_);
  return i < records_.size() ? records_[i] : RtConnection{};
}

// `done` runs with mu_ held, so it must not call connection() or connections(), which lock the
// same mutex.
bool RealtimeServer::wait_for(const std::function<bool(const RtConnection&)>& done,
                              std::chrono::milliseconds limit, size_t i) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return i < records_.size() && done(records_[i]); });
}

// `change` runs under the lock as well and has to be short. Waiters are notified after the unlock,
// so they do not wake only to block on mu_.
void RealtimeServer::update(size_t i, const std::function<void(RtConnection&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(records_.at(i));
  }
  cv_.notify_all();
}

// Records are only ever added, so an index stays good for the server's whole life.
size_t RealtimeServer::add_connection() {
  std::lock_guard lock(mu_);
  records_.emplace_back();
  return records_.size() - 1;
}

}  // namespace tavrine::peers
