#pragma once
// A live session against the real peers: the engine backend (session secret)
// and the realtime service, both on 127.0.0.1, plain or TLS with CAs made at
// test time. The session runs as stream_task, detached, as start_flow runs it.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_server.hpp"
#include "fake_shell.hpp"
#include "pipeline/stream_session.hpp"
#include "realtime_server.hpp"
#include "time_scale.hpp"

namespace tavrine::testing {

enum class Wire { Plain, Tls };
std::string wire_name(Wire w);

inline constexpr const char* kMintPath = "/functions/v1/stt-session";
inline constexpr const char* kSecret = "rt-secret";

// Interleaved audio that differs from sample to sample; `from` continues a ramp.
std::vector<float> test_audio(size_t frames, uint16_t channels, size_t from = 0);

class StreamRig {
 public:
  explicit StreamRig(Wire wire, unsigned workers = 4, unsigned blocking_threads = 8);
  // Drops the handle's ends, waits for the task to end, then stops the peers.
  ~StreamRig();

  // Declared first, so it stops last.
  rt::Runtime runtime;
  TempDir dir;
  peers::EngineServer engine;
  peers::RealtimeServer realtime;
  EngineNet net;
  std::string engine_url;
  std::string device_id = "dev-1";
  CaptureBuffer buffer = std::make_shared<SampleBuffer>();
  // The finish step's side.
  rt::AsyncSender<StreamControl> control;
  rt::ReplyReceiver<StreamOutcome> outcome;

  // The session-secret answer from now on.
  void mint(const std::string& json, int status = 200);
  void add(const std::vector<float>& samples) { buffer->append_f32(samples, UINT64_MAX); }

  void start(uint32_t sample_rate, uint16_t channels);
  // The waits below take a plain build's limits; a sanitizer build stretches
  // them (time_scale.hpp).
  bool commit() { return control.send(StreamControl::Commit); }
  std::optional<StreamOutcome> result(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // True once stream_task has returned.
  bool task_done(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Waits on the realtime peer's first connection.
  bool wait_upgraded(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_appends(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10));
  peers::RtConnection seen() const { return realtime.connection(0); }

 private:
  rt::AsyncReceiver<StreamControl> control_rx_;
  rt::ReplySender<StreamOutcome> outcome_tx_;
  std::shared_future<void> done_;
  bool started_ = false;
};

// Occupies n of the runtime's threads for `d`, as a task blocking where it
// must not would: worker threads, or (pool) the blocking pool's. Returns once
// all n are held; the count falls back to 0 as they are let go.
std::shared_ptr<std::atomic<int>> hold_threads(rt::Runtime& runtime, int n,
                                               std::chrono::milliseconds d, bool pool);

// "ok: <transcript> | <reservation>" or "err: <text>", for readable comparisons.
std::string show(const std::optional<StreamOutcome>& o);

}  // namespace tavrine::testing
