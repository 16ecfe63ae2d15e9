/*
 * Turns page commands into recorder requests sent through RecorderTx; a stop also carries a fresh
 * reply channel, on which the caller blocks.
 */
#include "pipeline/recording_commands.hpp"

#include "core/config.hpp"
#include "pipeline/cue_sounds.hpp"

namespace tavrine {

bool request_mic_permission(const ShellHandle& app) {
  return mic_device_present(app->facilities().audio.get());
}

Result<void> native_start_recording(const ShellHandle& app, RecorderTx& state,
                                    const std::optional<std::string>& cue) {
  if (auto sent = state.send(RecorderCommand::Start{}); !sent) return make_error(sent.error());
  // Reached only once the start is queued, so a failed send makes no sound; a missing cue plays
  // "hold".
  if (load_config(app).sounds) play_sound(app, cue && *cue == "tap" ? "tap" : "hold");
  return {};
}

Result<Recording> native_stop_recording(RecorderTx& state, std::chrono::milliseconds timeout) {
  auto [reply_tx, reply_rx] = rt::make_channel<StopReply>();
  if (auto sent = state.send(RecorderCommand::Stop{std::move(reply_tx)}); !sent) {
    return make_error(sent.error());
  }
  auto reply = reply_rx.recv_timeout(timeout);
  if (!reply) return make_error(reply.error());
  // The wait succeeded, but the recorder's own answer may still be an error.
  return std::move(*reply);
}

}  // namespace tavrine
