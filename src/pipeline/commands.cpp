#include "pipeline/commands.hpp"

#include "core/router.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recording_commands.hpp"
#include "pipeline/recording_json.hpp"

namespace tavrine {

namespace {

// The bodies block (a device probe, a settings read, the 5 s stop wait), so they run
// on the runtime's blocking pool and never hold up a network worker. The answer
// travels in an optional: the pool's hand-back needs a default-constructible value.
// g++ 12 destroys a temporary inside a co_await expression twice, and the pool's
// wrapper is such a temporary: what it carries must be trivially destructible, so
// the body stays in this frame and the job holds only its address.
template <class F>
rt::Task<Answer> on_blocking_pool(ShellHandle app, F body) {
  F* run = &body;
  auto job = [run] { return std::optional<Answer>((*run)()); };
  std::optional<Answer> answer = co_await app->runtime().blocking(job);
  co_return std::move(*answer);
}

rt::Task<Answer> request_mic_permission_task(CallArgs a) {
  ShellHandle app = a.app();
  auto body = [app] { return json_answer(request_mic_permission(app)); };
  co_return co_await on_blocking_pool(app, std::move(body));
}

rt::Task<Answer> native_start_recording_task(CallArgs a) {
  auto cue = a.optional_text("cue");
  if (!cue) co_return error_answer(cue);
  ShellHandle app = a.app();
  RecorderTx* state = &app->state().get<RecorderTx>();
  std::optional<std::string> cue_text = std::move(*cue);
  auto body = [app, state, cue_text]() -> Answer {
    auto r = native_start_recording(app, *state, cue_text);
    if (!r) return error_answer(r);
    return null_answer();
  };
  co_return co_await on_blocking_pool(app, std::move(body));
}

rt::Task<Answer> native_stop_recording_task(CallArgs a) {
  ShellHandle app = a.app();
  RecorderTx* state = &app->state().get<RecorderTx>();
  auto body = [state]() -> Answer {
    auto r = native_stop_recording(*state);
    if (!r) return error_answer(r);
    return serialize_recording(*r);
  };
  co_return co_await on_blocking_pool(app, std::move(body));
}

// The whole finish step for a page: answered once the paste is over. It is no
// hotkey dictation, so it takes whatever streaming session is waiting.
rt::Task<Answer> finish_utterance_task(CallArgs a) {
  ShellHandle app = a.app();
  auto step = finish(app, std::nullopt);
  Result<void> finished = co_await std::move(step);
  if (!finished) co_return error_answer(finished);
  co_return null_answer();
}

Answer ui_toggle_ptt_row(const CallArgs& a) {
  ui_toggle_ptt(a.app());
  return null_answer();
}

// A thread of its own: the paste waits its turn and for the target's request,
// which the event loop serves, so it must not run there.
rt::Task<Answer> inject_text_task(CallArgs a) {
  auto text = a.text("text");
  if (!text) co_return error_answer(text);
  ShellHandle app = a.app();
  auto job = [app, text = std::move(text).value()](std::stop_token stop) mutable {
    return inject_text(app, std::move(text), std::move(stop));
  };
  auto pasting = app->runtime().on_own_thread(std::move(job));
  Result<std::string> pasted = co_await std::move(pasting);
  if (!pasted) co_return error_answer(pasted);
  co_return json_answer(*pasted);
}

const CommandRow kRows[] = {
    {"ui_toggle_ptt", &ui_toggle_ptt_row, {}},
    {"request_mic_permission", {}, &request_mic_permission_task},
    {"inject_text", {}, &inject_text_task},
    {"native_start_recording", {}, &native_start_recording_task},
    {"native_stop_recording", {}, &native_stop_recording_task},
    {"finish_utterance", {}, &finish_utterance_task},
};

}  // namespace

std::span<const CommandRow> pipeline_commands() { return kRows; }

}  // namespace tavrine
