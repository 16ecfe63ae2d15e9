#include "pipeline/stream_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "pipeline/audio_math.hpp"
#include "pipeline/engine_answers.hpp"
#include "pipeline/engine_client.hpp"
#include "pipeline/finalize_stream.hpp"
#include "pipeline/pcm24k.hpp"
#include "pipeline/service_message.hpp"

namespace tavrine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// How long the reader gets to tell why a send found the connection ended.
constexpr auto kReaderGrace = std::chrono::seconds(2);
constexpr const char* kAlreadyEnded = "the connection had already ended";
// How often a session that waits with no end of its own (opening, or a send
// or close the service does not take) looks whether its outcome is still wanted.
constexpr auto kOpeningWatch = std::chrono::milliseconds(200);

constexpr const char* kCommitMessage = R"({"type":"input_audio_buffer.commit"})";

using Minted = SessionSecret;

// A send or close that the service does not take (it stopped reading, and the
// socket's buffers are full) blocks for ever: while one is under way, this
// drops the connection once the outcome is no longer wanted (the finish step
// gave up on the session) or, for a close, past a deadline. The drop ends the
// operation with an error, and the session lets go of its socket and audio.
// Everything runs on the session's strand.
class StuckWatch {
 public:
  StuckWatch(asio::any_io_executor exec, ws::Connection& conn, std::function<bool()> wanted,
             std::optional<std::chrono::steady_clock::time_point> deadline)
      : state_(std::make_shared<State>(exec)) {
    asio::co_spawn(exec, watch(state_, &conn, std::move(wanted), deadline), asio::detached);
  }
  ~StuckWatch() {
    state_->ended = true;
    state_->timer.cancel();
  }
  StuckWatch(const StuckWatch&) = delete;
  StuckWatch& operator=(const StuckWatch&) = delete;

 private:
  struct State {
    explicit State(asio::any_io_executor exec) : timer(exec) {}
    asio::steady_timer timer;
    bool ended = false;
  };

  static rt::Task<void> watch(std::shared_ptr<State> s, ws::Connection* conn,
                              std::function<bool()> wanted,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      s->timer.expires_after(kOpeningWatch);
      auto waiting = s->timer.async_wait(kTok);
      auto [ec] = co_await std::move(waiting);
      if (ec || s->ended) co_return;
      const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
      if (late || (wanted && !wanted())) {
        conn->drop();
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

// How long a close, which nobody waits for, may take beyond its own handshake limit.
constexpr auto kCloseGiveUp = std::chrono::seconds(3);

// The session-secret request; it blocks, on a thread of its own. A failed
// status is reported by its code alone; its body is never read.
Result<Minted> mint_secret(const EngineNet& net, const std::string& engine_url,
                           const std::string& device_id, std::stop_token stop) {
  const nlohmann::json body = {{"device_id", device_id}};
  EngineCall call{.url = engine_url + "/functions/v1/stt-session",
                  .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  .stop = std::move(stop)};
  std::string text;
  const EngineReply reply = post_to_engine(net, call, [&](std::string_view chunk) {
    text.append(chunk);
    return true;
  });
  if (!reply.status) {
    return make_error("mint send: " + (reply.error ? reply.error->text : std::string("no answer")));
  }
  if (!reply.success()) return make_error("mint " + http::status_with_reason(*reply.status));
  if (reply.error) return make_error("mint json: " + reply.error->text);
  return read_session_secret(text);
}

// What the session waits on. Each source is a coroutine of its own that
// forwards into one channel, so a value that is ready is never dropped by a
// race between waits.
// (A plain struct rather than a variant: g++ 12 warns about the variant's
// storage inside the channel's default-constructed value.)
struct Event {
  enum class From { Tick, Control, Socket };
  From from = From::Tick;
  std::optional<StreamControl> control;  // From::Control; nothing: the queue closed
  ws::Incoming incoming;                 // From::Socket
};
// Unbuffered: a source's send completes only when the session takes the event.
// Every source therefore has at most one event waiting, and the channel hands
// the waiting ones out in the order they came, so within any three passes each
// ready source is served once: none can starve the others, which is the same
// fairness a random first choice among the three gives.
using EventChannel = asio::experimental::concurrent_channel<void(error_code, Event)>;
using DoneChannel = asio::experimental::concurrent_channel<void(error_code)>;

class LiveLoop {
 public:
  LiveLoop(asio::any_io_executor exec, ws::Connection& conn, const CaptureBuffer& buffer,
           uint32_t sample_rate, uint16_t channels, rt::AsyncReceiver<StreamControl>& control,
           std::function<bool()> outcome_wanted, std::string reservation_id)
      : exec_(std::move(exec)),
        conn_(conn),
        buffer_(buffer),
        sample_rate_(sample_rate),
        channels_(channels),
        divisor_(std::max<size_t>(channels, 1)),
        control_(control),
        outcome_wanted_(std::move(outcome_wanted)),
        reservation_id_(std::move(reservation_id)),
        events_(exec_, 0),
        done_(exec_, 3),
        timer_(exec_) {}

  // Must run on the loop's executor: the sources, the socket and this loop all
  // share it, so none of them runs at the same time as another.
  //
  // Once this returns nothing refers to the capture buffer, the control queue
  // or `outcome_wanted` any more. When the connection still needs its closing
  // handshake (closing() is true) the socket's reader is left running for it:
  // hand the loop and the connection to close_in_background(); otherwise
  // everything has ended and both may go.
  rt::Task<StreamOutcome> run() {
    start(tick_source(), tick_stop_, tick_running_);
    start(control_source(), control_stop_, control_running_);
    start(socket_source(), socket_stop_, socket_running_);

    std::optional<StreamOutcome> outcome;
    try {
      while (!outcome) {
        auto receive = events_.async_receive(kTok);
        auto [ec, event] = co_await std::move(receive);
        if (ec) {
          outcome.emplace(make_error("ws closed"));  // not reached: only this loop closes it
          break;
        }
        auto handling = handle(event);
        outcome = co_await std::move(handling);
      }
    } catch (const std::exception& e) {
      // The sources still refer to this loop: stop them before anything unwinds.
      outcome.emplace(make_error(std::string("stream failed: ") + e.what()));
      close_first_ = false;
    }
    auto stopping = stop_sources(close_first_);
    co_await std::move(stopping);
    co_return std::move(*outcome);
  }

  bool closing() const { return close_first_; }

  // Sends the close frame and waits for the closing handshake, which the
  // WebSocket layer bounds in time, then lets the connection go. Nobody waits
  // for this: the outcome has been handed on already. At shutdown the runtime
  // drops it with its other pending work.
  static rt::Task<void> close_in_background(std::unique_ptr<LiveLoop> loop,
                                            std::unique_ptr<ws::Connection> conn) {
    {
      StuckWatch watch(loop->exec_, *conn, nullptr,
                       std::chrono::steady_clock::now() + kCloseGiveUp);
      auto closing = conn->close();
      co_await std::move(closing);
    }
    auto stopping = loop->stop_sources(false);
    co_await std::move(stopping);
  }

 private:
  // --- the three sources ---------------------------------------------------

  // The interval: the first tick at once, then every 180 ms after it; ticks that
  // fell due while the session was busy come one after another until caught up.
  rt::Task<void> tick_source() {
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      timer_.expires_at(due);
      auto wait = timer_.async_wait(kTok);
      auto [wec] = co_await std::move(wait);
      if (wec) co_return;
      auto send = events_.async_send(error_code{}, Event{}, kTok);
      auto [sec] = co_await std::move(send);
      if (sec) co_return;
      due += kStreamTick;
    }
  }

  // Once the queue has closed it is not waited on again.
  rt::Task<void> control_source() {
    for (;;) {
      auto receive = control_.recv();
      std::optional<StreamControl> value = co_await std::move(receive);
      const bool closed = !value;
      Event event;
      event.from = Event::From::Control;
      event.control = value;
      auto send = events_.async_send(error_code{}, std::move(event), kTok);
      auto [sec] = co_await std::move(send);
      if (sec || closed) co_return;
    }
  }

  // The only reader of the socket: a read is never cancelled while the
  // connection is in use, as that would fail the connection.
  rt::Task<void> socket_source() {
    for (;;) {
      auto receive = conn_.next();
      ws::Incoming in = co_await std::move(receive);
      const bool last =
          in.kind == ws::Incoming::Kind::Closed || in.kind == ws::Incoming::Kind::Error;
      Event event;
      event.from = Event::From::Socket;
      event.incoming = std::move(in);
      auto send = events_.async_send(error_code{}, std::move(event), kTok);
      auto [sec] = co_await std::move(send);
      if (sec || last) co_return;
    }
  }

  void start(rt::Task<void> source, asio::cancellation_signal& stop, bool& running) {
    running = true;
    auto finished = [this, &running](std::exception_ptr) {
      running = false;
      done_.try_send(error_code{});
    };
    asio::co_spawn(
        exec_, std::move(source),
        asio::bind_cancellation_slot(stop.slot(), asio::bind_executor(exec_, std::move(finished))));
  }

  // Ends the sources and waits until they have, so nothing refers to the
  // queue, the buffer or this loop afterwards. With `keep_reader` the socket's
  // reader is left alone (cancelling its read would fail the connection that
  // the closing handshake still needs); it ends once its read does, since the
  // channel it forwards into is closed by then.
  rt::Task<void> stop_sources(bool keep_reader) {
    tick_stop_.emit(asio::cancellation_type::terminal);
    control_stop_.emit(asio::cancellation_type::terminal);
    if (!keep_reader) socket_stop_.emit(asio::cancellation_type::terminal);
    // Cancel the waiting sends first, then refuse new ones.
    events_.cancel();
    events_.close();
    timer_.cancel();
    if (!keep_reader) conn_.drop();
    while (tick_running_ || control_running_ || (!keep_reader && socket_running_)) {
      auto wait = done_.async_receive(kTok);
      auto [ec] = co_await std::move(wait);
      (void)ec;
    }
  }

  // --- handling, one event at a time ----------------------------------------

  // An outcome ends the session; nothing means go on.
  rt::Task<std::optional<StreamOutcome>> handle(Event& event) {
    if (event.from == Event::From::Control && event.control == StreamControl::Cancel) {
      // Nothing more is sent but the close.
      close_first_ = true;
      co_return make_error(kStreamCanceled);
    }
    if (lost_send_) co_return after_lost_send(event);
    if (event.from == Event::From::Tick) {
      if (committed_) {
        if (outcome_wanted_ && !outcome_wanted_()) co_return make_error(kStreamAbandoned);
        co_return std::nullopt;
      }
      auto flushing = flush();
      std::optional<StreamOutcome> failed = co_await std::move(flushing);
      co_return failed;
    }
    if (event.from == Event::From::Control) {
      // The queue closing counts as a commit, at most once like any other.
      if (committed_) co_return std::nullopt;
      auto flushing = flush();
      std::optional<StreamOutcome> failed = co_await std::move(flushing);
      if (failed || lost_send_) co_return failed;
      auto sending = send(kCommitMessage);
      auto sent = co_await std::move(sending);
      if (!sent.ok) co_return send_failed("ws commit: ", sent);
      committed_ = true;
      co_return std::nullopt;
    }
    const ws::Incoming& in = event.incoming;
    switch (in.kind) {
      case ws::Incoming::Kind::Text:
        co_return on_text(in.data);
      case ws::Incoming::Kind::Binary:
        co_return std::nullopt;
      case ws::Incoming::Kind::Closed:
        // A close after the commit still counts when something was transcribed.
        if (committed_ && !is_blank(transcript_))
          co_return StreamTranscript{transcript_, reservation_id_};
        co_return make_error("ws closed");
      case ws::Incoming::Kind::Error:
        co_return make_error("ws recv: " + in.data);
    }
    co_return std::nullopt;
  }

  // A failed send ends the session: the service never had that message, so a
  // transcript it might still send would miss audio. When the message never
  // left because the reader had already seen the connection end (the send met
  // the stream closed or failed), the reader's last word, right behind, tells
  // why.
  std::optional<StreamOutcome> send_failed(const char* prefix, const ws::Sent& sent) {
    if (!sent.aborted) return make_error(prefix + sent.error);
    lost_send_ = LostSend{prefix, std::chrono::steady_clock::now()};
    return std::nullopt;
  }

  // Waiting for that last word; nothing is sent any more and nothing can
  // succeed. The service breaking the protocol is a receive failure; the
  // connection closing or breaking under the send is the send's failure.
  std::optional<StreamOutcome> after_lost_send(const Event& event) {
    const std::string& prefix = lost_send_->prefix;
    if (event.from == Event::From::Tick) {
      if (std::chrono::steady_clock::now() - lost_send_->at < kReaderGrace) return std::nullopt;
      return make_error(prefix + kAlreadyEnded);
    }
    if (event.from == Event::From::Control) return std::nullopt;
    const ws::Incoming& in = event.incoming;
    switch (in.kind) {
      case ws::Incoming::Kind::Text:
      case ws::Incoming::Kind::Binary:
        return std::nullopt;
      case ws::Incoming::Kind::Error:
        if (!in.transport) return make_error("ws recv: " + in.data);
        return make_error(prefix + in.data);
      case ws::Incoming::Kind::Closed:
        return make_error(prefix + (in.data.empty() ? std::string(kAlreadyEnded) : in.data));
    }
    return std::nullopt;
  }

  std::optional<StreamOutcome> on_text(const std::string& text) {
    ServiceTranscript state{std::move(transcript_), reservation_id_, committed_, close_first_};
    auto outcome = on_service_message(text, state);
    transcript_ = std::move(state.transcript);
    close_first_ = state.close_first;
    return outcome;
  }

  // Sends the whole frames added since the last flush, converted on their own.
  rt::Task<std::optional<StreamOutcome>> flush() {
    std::vector<float> fresh = buffer_ ? buffer_->copy_from(sent_) : std::vector<float>{};
    const size_t count = sent_ + fresh.size();
    const size_t end = count - count % divisor_;
    if (end <= sent_) co_return std::nullopt;
    const std::span<const float> range(fresh.data(), end - sent_);
    const std::vector<uint8_t> pcm = to_pcm16_24k(range, channels_, sample_rate_);
    // Counted as sent before the send: a frame that gave no output is never
    // sent later.
    sent_ = end;
    if (pcm.empty()) co_return std::nullopt;
    std::string message = R"({"audio":")";
    message += encode_base64(pcm);  // base64 needs no JSON escaping
    message += R"(","type":"input_audio_buffer.append"})";
    auto sending = send(std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent.ok) co_return send_failed("ws send: ", sent);
    co_return std::nullopt;
  }

  // A send the service does not take goes on only while the outcome is wanted.
  rt::Task<ws::Sent> send(std::string message) {
    StuckWatch watch(exec_, conn_, outcome_wanted_, std::nullopt);
    auto sending = conn_.send_text(std::move(message));
    ws::Sent sent = co_await std::move(sending);
    co_return sent;
  }

  struct LostSend {
    const char* prefix;  // "ws send: " or "ws commit: "
    std::chrono::steady_clock::time_point at;
  };

  asio::any_io_executor exec_;
  ws::Connection& conn_;
  const CaptureBuffer& buffer_;
  const uint32_t sample_rate_;
  const uint16_t channels_;
  const size_t divisor_;
  rt::AsyncReceiver<StreamControl>& control_;
  std::function<bool()> outcome_wanted_;
  const std::string reservation_id_;

  size_t sent_ = 0;  // interleaved samples already converted; whole frames only
  std::string transcript_;
  bool committed_ = false;
  bool close_first_ = false;           // the completed transcript came after the commit
  std::optional<LostSend> lost_send_;  // a send found the connection ended; no send follows

  EventChannel events_;
  DoneChannel done_;
  asio::steady_timer timer_;
  asio::cancellation_signal tick_stop_;
  asio::cancellation_signal control_stop_;
  asio::cancellation_signal socket_stop_;
  bool tick_running_ = false;
  bool control_running_ = false;
  bool socket_running_ = false;
};

// Until the session streams, a wait on the engine or on the service has no end
// of its own. This watch looks every kOpeningWatch whether anyone still wants
// the outcome; once nobody does it stops the secret request and shuts the
// connection being opened, so a silent peer holds neither a thread nor a socket.
class OpeningWatch {
 public:
  OpeningWatch(asio::any_io_executor exec, std::function<bool()> wanted)
      : wanted_(std::move(wanted)), timer_(exec), done_(exec, 1) {
    if (!wanted_) return;
    running_ = true;
    auto finished = [this](std::exception_ptr) {
      running_ = false;
      done_.try_send(error_code{});
    };
    asio::co_spawn(exec, watch(), asio::bind_executor(exec, std::move(finished)));
  }

  std::stop_token token() const { return stop_.get_token(); }
  bool abandoned() const { return stop_.stop_requested(); }
  // The connection being opened, or nullptr once it is not.
  void watch_connection(ws::Connection* conn) { conn_ = conn; }

  // Ends the watch and waits for it; from the executor.
  rt::Task<void> end() {
    ended_ = true;
    timer_.cancel();
    while (running_) {
      auto wait = done_.async_receive(kTok);
      auto [ec] = co_await std::move(wait);
      (void)ec;
    }
  }

 private:
  rt::Task<void> watch() {
    while (!ended_) {
      timer_.expires_after(kOpeningWatch);
      auto wait = timer_.async_wait(kTok);
      auto [ec] = co_await std::move(wait);
      if (ec || ended_) co_return;
      if (!wanted_()) {
        stop_.request_stop();
        if (conn_) conn_->drop();
        co_return;
      }
    }
  }

  std::function<bool()> wanted_;
  std::stop_source stop_;
  ws::Connection* conn_ = nullptr;
  asio::steady_timer timer_;
  DoneChannel done_;
  bool running_ = false;
  bool ended_ = false;
};

// Opens the session: the secret, then the connection (nothing when it failed).
rt::Task<Result<std::pair<std::unique_ptr<ws::Connection>, Minted>>> open_session(
    rt::Runtime& runtime, const EngineNet& net, const std::string& engine_url,
    const std::string& device_id, OpeningWatch& watch) {
  auto mint_job = [&net, &engine_url, &device_id,
                   abandoned = watch.token()](std::stop_token shutdown) {
    // Stopped when nobody wants the outcome any more, or at shutdown.
    std::stop_source stop;
    std::stop_callback on_abandoned(abandoned, [&stop] { stop.request_stop(); });
    std::stop_callback on_shutdown(shutdown, [&stop] { stop.request_stop(); });
    return mint_secret(net, engine_url, device_id, stop.get_token());
  };
  auto minting = runtime.on_own_thread(std::move(mint_job));
  Result<Minted> minted = co_await std::move(minting);
  if (watch.abandoned()) co_return make_error(kStreamAbandoned);
  if (!minted) co_return make_error(minted.error());

  auto target = ws::parse_url(net.realtime_base + "/v1/realtime?intent=transcription");
  if (!target) co_return make_error("req: " + target.error());
  // Never let the secret end the header early or smuggle another one in.
  if (!ws::is_header_value(minted->secret))
    co_return make_error("req: client secret is not a valid header value");

  auto exec = co_await asio::this_coro::executor;
  auto created = ws::Connection::create(exec, std::move(*target), net.realtime_ca_file);
  if (!created) co_return make_error("ws connect: " + created.error());
  std::unique_ptr<ws::Connection> conn = std::move(created).value();
  std::vector<http::Header> headers{{"Authorization", "Bearer " + minted->secret}};
  watch.watch_connection(conn.get());
  auto opening = conn->open(std::move(headers));
  auto opened = co_await std::move(opening);
  watch.watch_connection(nullptr);
  if (watch.abandoned()) co_return make_error(kStreamAbandoned);
  if (!opened) co_return make_error("ws connect: " + opened.error());
  co_return std::make_pair(std::move(conn), std::move(*minted));
}

// The session on its own strand: its sources, its socket and itself never run
// at the same time, whichever workers pick them up.
rt::Task<std::optional<StreamOutcome>> session_on_strand(rt::Runtime& runtime, const EngineNet& net,
                                                         const std::string& engine_url,
                                                         const std::string& device_id,
                                                         const CaptureBuffer& buffer,
                                                         uint32_t sample_rate, uint16_t channels,
                                                         rt::AsyncReceiver<StreamControl>& control,
                                                         std::function<bool()> outcome_wanted) {
  auto exec = co_await asio::this_coro::executor;
  OpeningWatch watch(exec, outcome_wanted);
  std::optional<Result<std::pair<std::unique_ptr<ws::Connection>, Minted>>> opened;
  std::exception_ptr failure;
  try {
    auto opening = open_session(runtime, net, engine_url, device_id, watch);
    opened.emplace(co_await std::move(opening));
  } catch (...) {
    failure = std::current_exception();  // rethrown once the watch no longer runs
  }
  auto ending = watch.end();
  co_await std::move(ending);
  if (failure) std::rethrow_exception(failure);
  if (!*opened) co_return make_error(opened->error());
  auto& [conn, minted] = **opened;

  // On the heap: a closing handshake may outlive this frame.
  auto loop =
      std::make_unique<LiveLoop>(exec, *conn, buffer, sample_rate, channels, control,
                                 std::move(outcome_wanted), std::move(minted.reservation_id));
  auto running = loop->run();
  StreamOutcome outcome = co_await std::move(running);
  if (loop->closing()) {
    // The outcome goes on now; the close frame and the service's answer to it
    // are no business of the dictation.
    asio::co_spawn(exec, LiveLoop::close_in_background(std::move(loop), std::move(conn)),
                   asio::detached);
  }
  co_return outcome;
}

}  // namespace

rt::Task<StreamOutcome> stream_session(rt::Runtime& runtime, const EngineNet& net,
                                       const std::string& engine_url, const std::string& device_id,
                                       const CaptureBuffer& buffer, uint32_t sample_rate,
                                       uint16_t channels, rt::AsyncReceiver<StreamControl>& control,
                                       std::function<bool()> outcome_wanted) {
  auto here = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(here);
  auto body = session_on_strand(runtime, net, engine_url, device_id, buffer, sample_rate, channels,
                                control, std::move(outcome_wanted));
  auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  std::optional<StreamOutcome> outcome = co_await std::move(spawned);
  co_return std::move(*outcome);
}

rt::Task<void> stream_task(rt::Runtime& runtime, EngineNet net, std::string engine_url,
                           std::string device_id, CaptureBuffer buffer, uint32_t sample_rate,
                           uint16_t channels, rt::AsyncReceiver<StreamControl> control,
                           rt::ReplySender<StreamOutcome> outcome) {
  std::optional<StreamOutcome> result;
  try {
    auto wanted = [&outcome] { return outcome.receiver_alive(); };
    auto session = stream_session(runtime, net, engine_url, device_id, buffer, sample_rate,
                                  channels, control, wanted);
    result.emplace(co_await std::move(session));
  } catch (...) {
    // Nothing to deliver: dropping the slot tells the finish step.
  }
  // A receiver that is gone makes this fail, which is fine.
  if (result) (void)outcome.send(std::move(*result));
  outcome.reset();
  control.reset();
  buffer.reset();
  engine_url.clear();
  device_id.clear();
}

}  // namespace tavrine
