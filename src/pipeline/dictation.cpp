#include "pipeline/dictation.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/placement.hpp"
#include "pipeline/cancel.hpp"
#include "pipeline/cue_sounds.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/fsm.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recorder.hpp"
#include "pipeline/streaming.hpp"
#include "pipeline/watchdog.hpp"
#include "runtime/async_queue.hpp"

namespace tavrine {

namespace {

// What the recorder answers to a request for its live buffer within a wait.
struct BufferAnswer {
  std::optional<CaptureHandle> handle;  // recording
  bool not_recording = false;           // its start failed
  // Neither: no answer yet, and this is where it will come (none when the
  // request could not be sent or its channel closed).
  std::optional<rt::Receiver<BufferReply>> pending;
};

BufferAnswer ask_buffer(RecorderTx& recorder, std::chrono::milliseconds wait) {
  auto [reply_tx, reply_rx] = rt::make_channel<BufferReply>();
  if (!recorder.send(RecorderCommand::GetBuffer{std::move(reply_tx)})) return {};
  auto reply = reply_rx.recv_timeout(wait);
  if (!reply) {
    if (reply.error() == rt::kRecvTimeoutText) return {{}, false, std::move(reply_rx)};
    return {};
  }
  if (!*reply) return {{}, true, {}};
  return {std::move(*reply), false, {}};
}

// Asks the recorder for its live buffer and waits at most `wait`; nothing on a
// time-out, a closed reply channel or when it is not recording.
std::optional<CaptureHandle> request_buffer(RecorderTx& recorder, std::chrono::milliseconds wait) {
  return ask_buffer(recorder, wait).handle;
}

void start_stream(const ShellHandle& app, uint64_t dictation, const Config& config,
                  CaptureHandle capture) {
  auto exec = app->runtime().executor();
  auto [control_tx, control_rx] = rt::make_async_queue<StreamControl>(exec);
  auto [outcome_tx, outcome_rx] = rt::make_single_reply<StreamOutcome>(exec);

  std::optional<StreamHandle> replaced;
  {
    Streaming& streaming = app->state().get<Streaming>();
    std::lock_guard lock(streaming.mu);
    replaced.swap(streaming.handle);
    streaming.handle = StreamHandle{dictation, std::move(control_tx), std::move(outcome_rx)};
  }
  // Dropped outside the lock: it closes the older session's control queue.
  replaced.reset();

  EngineNet net = app->state().get<EngineNet>();
  std::string device_id = config.device_id.empty() ? kDefaultDeviceId : config.device_id;
  app->runtime().spawn(stream_task(app->runtime(), std::move(net), config.engine_url,
                                   std::move(device_id), std::move(capture.buffer),
                                   capture.sample_rate, capture.channels, std::move(control_rx),
                                   std::move(outcome_tx)));
}

// The finish step with its mark, which drops once the step has ended on any path.
rt::Task<void> marked_finish(ShellHandle app, uint64_t dictation, SentStop sent, FinishMark mark,
                             PasteTurn turn) {
  // Locals end in reverse order: the mark drops while the shell, which holds the
  // state it counts in, is still held here.
  const ShellHandle keep = app;
  const FinishMark held = std::move(mark);
  auto step = finish_task(std::move(app), dictation, std::move(sent), std::move(turn));
  co_await std::move(step);
}

}  // namespace

Json hud_payload_json(const HudPayload& payload) {
  // nlohmann's objects keep their keys sorted by byte: arabic, english, message, state.
  Json j = Json::object();
  if (payload.arabic) j["arabic"] = *payload.arabic;
  if (payload.english) j["english"] = *payload.english;
  if (payload.message) j["message"] = *payload.message;
  j["state"] = payload.state;
  return j;
}

void emit_hud(const ShellHandle& app, const HudPayload& payload) {
  try {
    app->emit_event(kHudEvent, hud_payload_json(payload));
  } catch (const std::exception&) {
    // A failed emission is dropped.
  }
}

void start_flow(const ShellHandle& app, std::string_view cue, StartWaits waits) {
  const auto pressed = std::chrono::steady_clock::now();
  show_hud(app);

  Fsm& fsm = app->state().get<Fsm>();
  const std::optional<uint64_t> dictation = fsm_begin(fsm);
  if (!dictation) return;

  RecorderTx& recorder = app->state().get<RecorderTx>();
  if (!recorder.send(RecorderCommand::Start{})) {
    // The recorder thread is gone: back to idle, silently.
    fsm_abort(fsm, *dictation);
    return;
  }

  if (load_config(app).sounds) play_sound(app, cue == "tap" ? "tap" : "hold");
  emit_hud(app, HudPayload::of("listening"));
  place_hud(app);
  arm_cancel_key(app, *dictation);

  BufferAnswer first = ask_buffer(recorder, waits.watchdog_buffer);
  if (first.handle) {
    app->runtime().spawn(capture_watchdog(app, std::move(first.handle->buffer), *dictation));
  } else if (first.not_recording) {
    // Nothing records (no microphone, or only the speakers' monitor): the
    // dictation ends now, and the finish step shows the recorder's reason.
    log_debug(app, "start_flow: dictation " + std::to_string(*dictation) +
                       " records nothing, stopped at once");
    stop_dictation(app, *dictation);
    return;
  } else if (first.pending) {
    app->runtime().spawn(
        start_watch(app, *dictation, std::move(*first.pending), pressed + waits.start_limit));
  }

  const Config config = load_config(app);
  if (config.streaming) {
    if (auto capture = request_buffer(recorder, waits.stream_buffer)) {
      start_stream(app, *dictation, config, std::move(*capture));
    }
  }

  log_debug(app, "start_flow: dictation " + std::to_string(*dictation) + " started, cue " +
                     std::string(cue));
}

void stop_flow(const ShellHandle& app) {
  Fsm& fsm = app->state().get<Fsm>();
  FinishMark finishing(fsm);
  const std::optional<uint64_t> dictation = fsm_end(fsm);
  if (!dictation) return;
  disarm_cancel_key(app);
  log_debug(app, "stop_flow: dictation " + std::to_string(*dictation) + " stopped, finish follows");
  // The stop goes to the recorder now, ahead of any start that follows, and the
  // dictation's place in the order of pastes is taken now too.
  SentStop sent = send_stop(app);
  app->runtime().spawn(
      marked_finish(app, *dictation, std::move(sent), std::move(finishing), PasteTurn(app)));
}

void stop_dictation(const ShellHandle& app, uint64_t dictation) {
  Fsm& fsm = app->state().get<Fsm>();
  FinishMark finishing(fsm);
  if (!fsm_end_of(fsm, dictation)) return;
  disarm_cancel_key(app);
  log_debug(app, "stop_flow: dictation " + std::to_string(dictation) + " stopped, finish follows");
  SentStop sent = send_stop(app);
  app->runtime().spawn(
      marked_finish(app, dictation, std::move(sent), std::move(finishing), PasteTurn(app)));
}

void ui_toggle_ptt(const ShellHandle& app) {
  if (fsm_active(app->state().get<Fsm>())) {
    stop_flow(app);
  } else {
    start_flow(app, "tap");
  }
}

void on_hotkey_event(const ShellHandle& app, ShortcutState state) {
  // While the key is down its grab takes every key event: the paste waits.
  app->facilities().paste_coordinator->hotkey(state == ShortcutState::Pressed);
  if (state == ShortcutState::Pressed) {
    start_flow(app, "hold");
  } else {
    stop_flow(app);
  }
}

}  // namespace tavrine
