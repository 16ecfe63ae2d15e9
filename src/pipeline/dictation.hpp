#pragma once
// When a dictation starts and stops, and the HUD status event that reports it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey.hpp"
#include "platform/shell.hpp"

namespace tavrine {

inline constexpr const char* kHudEvent = "tavrine://hud";
// The device id sent when the settings name none.
inline constexpr const char* kDefaultDeviceId = "vad-odiriv-u1";

// The HUD status event's payload; every value a text.
struct HudPayload {
  std::optional<std::string> arabic;   // "done" only
  std::optional<std::string> english;  // "done" only
  std::optional<std::string> message;  // "error" only
  std::string state;

  static HudPayload of(std::string state) { return HudPayload{{}, {}, {}, std::move(state)}; }
  static HudPayload error(std::string message) {
    return HudPayload{{}, {}, std::move(message), "error"};
  }
  static HudPayload done(std::string english, std::string arabic) {
    return HudPayload{std::move(arabic), std::move(english), {}, "done"};
  }
};

// The payload as a JSON object; its keys come out in ascending byte order.
Json hud_payload_json(const HudPayload& payload);

// Broadcasts "tavrine://hud" to every window; a failure to emit is dropped.
void emit_hud(const ShellHandle& app, const HudPayload& payload);

// How long start_flow waits for the recorder's live buffer.
struct StartWaits {
  std::chrono::milliseconds watchdog_buffer{200};
  std::chrono::milliseconds stream_buffer{500};
  // From the press: a microphone that has not started by then ends the dictation.
  std::chrono::milliseconds start_limit{2000};
};

// Starts a dictation ("hold" from the hotkey, "tap" from the microphone button).
// Runs to its end on the caller's thread, its recorder waits included.
void start_flow(const ShellHandle& app, std::string_view cue, StartWaits waits = {});
// Stops the active dictation and hands it to the finish step as a detached task.
void stop_flow(const ShellHandle& app);
// The same for one dictation only: nothing happens when another one is active.
void stop_dictation(const ShellHandle& app, uint64_t dictation);
// The microphone button: stop when active, else start with "tap".
void ui_toggle_ptt(const ShellHandle& app);
// The hotkey's handler: pressed starts ("hold"), anything else stops.
void on_hotkey_event(const ShellHandle& app, ShortcutState state);

}  // namespace tavrine
