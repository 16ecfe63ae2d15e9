#include "pipeline/finish.hpp"

#include <algorithm>
#include <cstdio>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/placement.hpp"
#include "net/http.hpp"
#include "pipeline/cue_sounds.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/engine_client.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/finalize_stream.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recording_json.hpp"

namespace tavrine {

namespace {

constexpr size_t kTransportTextScalars = 60;

// A text as a debug view shows it: quoted, with backslash escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

// What the front half of the step (everything up to the live or batch way)
// decided; it runs on the blocking pool as one piece.
struct Prepared {
  std::optional<std::string> failure;  // the step's error result
  bool ended = false;                  // a final HUD state was sent
  Recording recording;
  Config config;
  std::optional<StreamHandle> handle;
};

Prepared prepare(const ShellHandle& app, std::optional<uint64_t> dictation,
                 std::chrono::milliseconds stop_wait, std::optional<SentStop> sent) {
  Prepared p;
  show_hud(app);

  if (!sent) sent = send_stop(app);
  if (!sent->reply) {
    p.failure = sent->error;
    return p;
  }
  auto reply = sent->reply->recv_timeout(stop_wait);
  if (!reply) {
    p.failure = reply.error();
    return p;
  }
  if (!reply->ok()) {
    emit_hud(app, HudPayload::error(reply->error()));
    p.ended = true;
    return p;
  }
  p.recording = std::move(*reply).value();
  const Recording& rec = p.recording;
  if (rec.duration_s < 0.5) {
    emit_hud(app, HudPayload::of("hide"));
    p.ended = true;
    return p;
  }

  if (rec.wall_s > 3.0 && rec.duration_s < 0.7 * rec.wall_s) {
    const std::optional<std::string> capture_error = take_last_capture_error();
    log_debug(app, underrun_line(rec.duration_s, rec.wall_s, capture_error));
  }

  if (load_config(app).sounds) play_sound(app, "release");
  emit_hud(app, HudPayload::of("processing"));
  p.config = load_config(app);

  p.handle = take_stream_handle(app->state().get<Streaming>(), dictation);
  return p;
}

// The batch request and its paste; sends the final HUD state.
void batch_transcription(const ShellHandle& app, PasteTurn& turn, const Config& config,
                         const Recording& rec, std::chrono::milliseconds timeout,
                         std::stop_token stop) {
  const std::string device_id = config.device_id.empty() ? kDefaultDeviceId : config.device_id;
  EngineCall call{.url = config.engine_url + "/functions/v1/transcribe",
                  .body = batch_request_body(app->package_version(), rec, device_id),
                  .timeout = timeout,
                  .read_failed_body = true,
                  .stop = stop};
  std::string text;
  const EngineReply reply =
      post_to_engine(app->state().get<EngineNet>(), call, [&](std::string_view chunk) {
        text.append(chunk);
        return true;
      });
  if (!reply.status) {
    const std::string shown = !reply.error                    ? std::string("no answer")
                              : http::is_timeout_error(*reply.error) ? std::string("request timeout")
                                                                     : reply.error->text;
    emit_hud(app, HudPayload::error(first_scalars(shown, kTransportTextScalars)));
    return;
  }

  // An answer past the bound is no empty answer: the user is told what it was.
  if (reply.success() && reply.error && reply.error->kind == http::RequestError::Kind::TooLarge) {
    emit_hud(app, HudPayload::error(kAnswerTooLarge));
    return;
  }
  // There is a response: a body that breaks off or is not JSON reads as an
  // empty object.
  auto answer = read_batch_answer(*reply.status, reply.error ? std::string_view() : text);
  if (!answer) {
    emit_hud(app, HudPayload::error(answer.error()));
    return;
  }
  const std::string& english = answer->english;
  const std::string& arabic = answer->arabic;
  auto pasted = turn.paste(english, stop);
  if (!pasted) {
    emit_hud(app, HudPayload::error("copied \xE2\x80\x94 \xE2\x8C\x98V to paste"));
  } else if (*pasted == "pasted") {
    emit_hud(app, HudPayload::done(english, arabic));
  } else {
    emit_hud(app, HudPayload::error("copied \xE2\x80\x94 allow Accessibility to auto-paste"));
  }
}

rt::Task<void> log_on_pool(ShellHandle app, std::string line) {
  auto job = [app, line = std::move(line)]() mutable { log_debug(app, std::move(line)); };
  auto written = app->runtime().blocking(std::move(job));
  co_await std::move(written);
}

}  // namespace

std::optional<StreamHandle> take_stream_handle(Streaming& streaming,
                                               std::optional<uint64_t> dictation) {
  std::optional<StreamHandle> taken;
  std::lock_guard lock(streaming.mu);
  if (!streaming.handle) return taken;
  // Another dictation's session stays for its own finish.
  if (dictation && streaming.handle->dictation != *dictation) return taken;
  taken.swap(streaming.handle);
  return taken;
}

std::string batch_request_body(std::string_view app_version, const Recording& recording,
                               std::string_view device_id) {
  std::string out;
  out.reserve(recording.b64.size() + app_version.size() + device_id.size() + 96);
  out += "{\"app_version\":";
  append_json_quoted(out, app_version);
  out += ",\"audio_b64\":";
  append_json_quoted(out, recording.b64);
  out += ",\"device_id\":";
  append_json_quoted(out, device_id);
  out += ",\"duration\":";
  out += json_number(std::min(recording.duration_s, 90.0));
  out += ",\"mime\":";
  append_json_quoted(out, recording.mime);
  out += "}";
  return out;
}

std::string underrun_line(double duration_s, double wall_s,
                          const std::optional<std::string>& capture_error) {
  char head[96];
  std::snprintf(head, sizeof head, "T-012 capture underrun: audio %.1fs vs wall %.1fs", duration_s,
                wall_s);
  std::string line = head;
  line += " (capture error: ";
  line += capture_error ? "Some(" + debug_quoted(*capture_error) + ")" : std::string("None");
  line += ")";
  return line;
}

SentStop send_stop(const ShellHandle& app) {
  RecorderTx& recorder = app->state().get<RecorderTx>();
  auto [reply_tx, reply_rx] = rt::make_channel<StopReply>();
  SentStop out;
  if (auto sent = recorder.send(RecorderCommand::Stop{std::move(reply_tx)}); !sent) {
    out.error = sent.error();
  } else {
    out.reply.emplace(std::move(reply_rx));
  }
  return out;
}

rt::Task<Result<void>> finish(ShellHandle app, std::optional<uint64_t> dictation,
                              FinishLimits limits, std::optional<SentStop> sent,
                              std::optional<PasteTurn> given_turn) {
  // Its place in the order of pastes; a page's finish takes one now.
  PasteTurn turn = given_turn ? std::move(*given_turn) : PasteTurn(app);
  given_turn.reset();
  // The recorder wait, the settings reads, the cue and the log lines block:
  // they run on the blocking pool, so a slow stop never holds up a session.
  auto front = [app, dictation, wait = limits.stop_reply, sent = std::move(sent)]() mutable {
    return prepare(app, dictation, wait, std::move(sent));
  };
  auto prepared = app->runtime().blocking(std::move(front));
  Prepared p = co_await std::move(prepared);
  if (p.failure || p.ended) {
    // Nobody will take this dictation's session: let it go now rather than
    // leave it waiting on its peers until the next dictation replaces it.
    if (dictation) take_stream_handle(app->state().get<Streaming>(), dictation).reset();
    if (p.failure) co_return make_error(*p.failure);
    co_return Result<void>{};
  }

  if (p.handle) {
    StreamHandle handle = std::move(*p.handle);
    p.handle.reset();
    // A session that already ended no longer listens; that is fine.
    (void)handle.control.send(StreamControl::Commit);
    auto waited = handle.outcome.wait(limits.outcome);
    std::optional<StreamOutcome> outcome = co_await std::move(waited);
    handle.outcome.reset();

    const bool usable = outcome && outcome->ok() && !is_blank(outcome->value().transcript);
    if (!usable) {
      auto logged = log_on_pool(app, "stream failed/empty \xE2\x80\x94 batch fallback");
      co_await std::move(logged);
      handle.control.reset();
    } else {
      StreamTranscript live = std::move(*outcome).value();
      auto request = finalize_stream(app, turn, p.config.engine_url, live.transcript,
                                     live.reservation_id, p.recording.duration_s, limits.finalize);
      Result<std::string> final_text = co_await std::move(request);
      if (final_text) {
        if (turn.all_landed()) {
          emit_hud(app, HudPayload::done(std::move(*final_text), std::move(live.transcript)));
        } else {
          // What did not land waits on the clipboard.
          emit_hud(app, HudPayload::error("copied \xE2\x80\x94 \xE2\x8C\x98V to paste"));
        }
        handle.control.reset();
        co_return Result<void>{};
      }
      auto logged = log_on_pool(
          app, "stream finalize failed: " + final_text.error() + " \xE2\x80\x94 batch fallback");
      co_await std::move(logged);
      handle.control.reset();
    }
  }

  // A thread of its own: an engine that is slow to answer holds up no other
  // dictation, nor one made once it answers again.
  auto batch = [app, turn, config = std::move(p.config), rec = std::move(p.recording),
                timeout = limits.batch](std::stop_token stop) mutable -> Result<void> {
    batch_transcription(app, turn, config, rec, timeout, std::move(stop));
    return {};
  };
  auto batched = app->runtime().on_own_thread(std::move(batch));
  // The request never ran (the system started no thread for it): say so
  // rather than stay at "processing".
  const Result<void> ran = co_await std::move(batched);
  if (!ran) emit_hud(app, HudPayload::error(first_scalars(ran.error(), kTransportTextScalars)));
  co_return Result<void>{};
}

rt::Task<void> finish_task(ShellHandle app, uint64_t dictation, SentStop sent, PasteTurn turn) {
  auto step = finish(app, dictation, FinishLimits{}, std::move(sent), std::move(turn));
  // The hotkey path has nobody to tell: an error text goes nowhere.
  (void)co_await std::move(step);
}

}  // namespace tavrine
