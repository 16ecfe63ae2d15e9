/*
 * Builds the rig that runs one streaming session against local engine and realtime peers. The
 * constructor scripts the peers and creates the control queue and the reply; start() then hands
 * the session's ends to a detached task and keeps a future that tells when it has returned. Tests
 * drive the session through the remaining ends and wait on the peers with scaled limits. The
 * helpers at the end occupy runtime threads and turn outcomes into text.
 */
#include "stream_fixture.hpp"

#include <cmath>
#include <thread>

namespace tavrine::testing {

using namespace std::chrono_literals;

std::string wire_name(Wire w) { return w == Wire::Plain ? "Plain" : "Tls"; }

std::vector<float> test_audio(size_t frames, uint16_t channels, size_t from) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < out.size(); ++i) {
    // The phase counts samples, not frames: with 2 channels and from = 5, the first sample equals
    // sample 10 of a run that began at 0, so consecutive chunks join without a jump.
    const double t = static_cast<double>(from * channels + i);
    // The product of sine and cosine stays within 1, so samples stay within 0.8 of zero.
    out[i] = static_cast<float>(0.8 * std::sin(t * 0.0137) * std::cos(t * 0.00071));
  }
  return out;
}

namespace {
peers::EngineServer::Options engine_options(Wire wire, const std::filesystem::path& dir) {
  peers::EngineServer::Options o;
  o.tls = wire == Wire::Tls;
  o.ca_dir = dir;
  return o;
}

// The runtime is held by reference and must outlive the task; the counter is shared, so it lives
// on even if the caller drops its handle.
rt::Task<void> hold_pool_thread(rt::Runtime& runtime, std::shared_ptr<std::atomic<int>> held,
                                std::chrono::milliseconds d) {
  auto job = [held, d] {
    ++*held;
    std::this_thread::sleep_for(d);
    --*held;
  };
  auto waiting = runtime.blocking(std::move(job));
  co_await std::move(waiting);
}

rt::Task<void> hold_worker(std::shared_ptr<std::atomic<int>> held, std::chrono::milliseconds d) {
  ++*held;
  // A plain sleep with no suspension point keeps the worker thread itself busy for all of `d`.
  std::this_thread::sleep_for(d);
  --*held;
  co_return;
}

// Signals whether the task returned or threw; without the catch, an exception would skip set_value
// and waiters would not see a normal end.
rt::Task<void> run_then_signal(rt::Task<void> task, std::shared_ptr<std::promise<void>> done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  done->set_value();
}
}  // namespace

StreamRig::StreamRig(Wire wire, unsigned workers, unsigned blocking_threads)
    : runtime(workers, blocking_threads),
      engine(engine_options(wire, dir.path())),
      realtime(wire == Wire::Plain ? peers::RealtimeServer::Transport::Plain
                                   : peers::RealtimeServer::Transport::Tls,
               dir.path()) {
  // The HTTP client needs the engine's CA only under TLS, and must have it before the probe below
  // is built from the same settings.
  if (wire == Wire::Tls) net.http.ca_file = engine.ca_file();
  net.realtime_base = realtime.base();
  net.realtime_ca_file = realtime.ca_file().string();
  engine_url = engine.base_url();
  // The engine peer's server must be listening before it may be stopped, or its
  // stop is lost and the destructor waits for ever; one answered request shows it is.
  const http::Client probe(net.http);
  http::Request ready;
  ready.url = engine.url("/ready");
  ready.timeout = 2s;
  // Stops at the first answer; otherwise it tries 50 times, 20 ms apart, which is at least a
  // second in all.
  for (int i = 0; i < 50 && !probe.send(ready); ++i) std::this_thread::sleep_for(20ms);
  mint(std::string(R"({"client_secret":")") + kSecret + R"(","reservation_id":"res-1"})");
  peers::RtScript script;
  script.secret = kSecret;
  realtime.script(script);

  auto [tx, rx] = rt::make_async_queue<StreamControl>(runtime.executor());
  control = std::move(tx);
  // The session's ends wait in members until start() moves them into the task.
  control_rx_ = std::move(rx);
  auto [otx, orx] = rt::make_single_reply<StreamOutcome>(runtime.executor());
  outcome_tx_ = std::move(otx);
  outcome = std::move(orx);
}

StreamRig::~StreamRig() {
  // Both ends go before the wait, so a session still listening for control sees its queue closed
  // instead of waiting for a commit that cannot come.
  control.reset();
  outcome.reset();
  if (started_) task_done(20s);
}

void StreamRig::mint(const std::string& json, int status) {
  engine.script(kMintPath, peers::EngineReply::json(status, json));
}

// Call this once per rig: it moves the control receiver and the reply sender away, and a second
// session would have neither.
void StreamRig::start(uint32_t sample_rate, uint16_t channels) {
  // The promise is shared with the detached task, which outlives this call.
  auto done = std::make_shared<std::promise<void>>();
  done_ = done->get_future().share();
  started_ = true;
  auto task = stream_task(runtime, net, engine_url, device_id, buffer, sample_rate, channels,
                          std::move(control_rx_), std::move(outcome_tx_));
  runtime.spawn(run_then_signal(std::move(task), std::move(done)));
}

std::optional<StreamOutcome> StreamRig::result(std::chrono::milliseconds limit) {
  auto waiting = outcome.wait(scaled(limit));
  return runtime.block_on(std::move(waiting));
}

bool StreamRig::task_done(std::chrono::milliseconds limit) {
  // started_ is tested first because done_ has no shared state before start(), and waiting on such
  // a future is undefined.
  return started_ && done_.wait_for(scaled(limit)) == std::future_status::ready;
}

bool StreamRig::wait_upgraded(std::chrono::milliseconds limit) {
  return realtime.wait_for([](const peers::RtConnection& c) { return c.upgraded; },
                           scaled(limit));
}

bool StreamRig::wait_appends(size_t n, std::chrono::milliseconds limit) {
  return realtime.wait_for(
      [n](const peers::RtConnection& c) { return c.count(peers::RtReceived::Kind::Append) >= n; },
      scaled(limit));
}

bool StreamRig::wait_ended(std::chrono::milliseconds limit) {
  return realtime.wait_for([](const peers::RtConnection& c) { return c.ended; }, scaled(limit));
}

// The caller must leave n threads of the chosen kind free and pick a `d` longer than it takes to
// occupy them all. The wait below needs all n counted at one moment, before the first holder lets
// go.
std::shared_ptr<std::atomic<int>> hold_threads(rt::Runtime& runtime, int n,
                                               std::chrono::milliseconds d, bool pool) {
  auto held = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    if (pool) {
      runtime.spawn(hold_pool_thread(runtime, held, d));
    } else {
      runtime.spawn(hold_worker(held, d));
    }
  }
  while (*held < n) std::this_thread::sleep_for(1ms);
  return held;
}

// An empty optional means that no outcome arrived, which reads differently from a session that
// ended in an error.
std::string show(const std::optional<StreamOutcome>& o) {
  if (!o) return "(no outcome)";
  if (o->ok()) return "ok: " + o->value().transcript + " | " + o->value().reservation_id;
  return "err: " + o->error();
}

}  // namespace tavrine::testing
