/*
 * Builds the parts of the program in order and hands them to the Linux shell. The platform
 * facilities come first, then the recorder thread and its channel, the shared states, the context
 * and the updater. All of them are moved into run_linux_shell, whose hooks lead back to setup_app
 * and dispatch_command. Without hotkeys, keyboard or updater the start goes on with a line on
 * stderr; a recorder thread that cannot start ends the program.
 */
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "context/app_description.hpp"
#include "context/asset_table.hpp"
#include "core/autoupdate.hpp"
#include "core/debug_log.hpp"
#include "core/pending_update.hpp"
#include "pipeline/cancel.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/fsm.hpp"
#include "pipeline/recorder.hpp"
#include "pipeline/streaming.hpp"
#include "platform/linux/canberra_sounds.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/xtest_keyboard.hpp"
#include "update/updater.hpp"

namespace tavrine {

namespace {
constexpr const char* kNoTrayHost =
    "no tray host on this desktop: the settings and quit are reached through the tray icon, "
    "which needs a StatusNotifier host (on GNOME, its AppIndicator extension) or a system tray";
}  // namespace

void run() {
  Facilities facilities;
  facilities.audio = linux_shell::make_pulse_audio_host();
  facilities.sounds = linux_shell::make_canberra_sound_player();
  // The same paste_coordinator goes to the hotkeys here and to the keyboard maker below.
  if (auto hotkeys = linux_shell::make_x11_hotkeys(facilities.paste_coordinator)) {
    facilities.hotkeys = *hotkeys;
  } else {
    std::fprintf(stderr, "global hotkeys unavailable: %s\n", hotkeys.error().c_str());
  }
  facilities.clipboard = linux_shell::make_gtk_clipboard();
  if (auto keyboard = linux_shell::make_xtest_keyboard(facilities.paste_coordinator)) {
    facilities.keyboard = *keyboard;
  } else {
    std::fprintf(stderr, "keyboard simulation unavailable: %s\n", keyboard.error().c_str());
  }

  // The recorder thread owns the receiving end; nobody waits for it.
  auto [recorder_tx, recorder_rx] = rt::make_channel<RecorderCommand>();
  try {
    // The audio handle is copied because facilities is still needed and is moved into the shell
    // later. The receiver is moved, and mutable lets the body move both captures on.
    std::thread([audio = facilities.audio, rx = std::move(recorder_rx)]() mutable {
      recorder_thread(std::move(audio), std::move(rx));
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }

  auto states = std::make_unique<rt::StateRegistry>();
  // The sending end lives in the registry, so code holding the app handle can reach the recorder.
  // The states go in before the registry is moved away; spawn_updates, run from setup, already
  // looks up the Fsm.
  states->manage(std::make_shared<RecorderTx>(std::move(recorder_tx)));
  states->manage(std::make_shared<Fsm>());
  states->manage(std::make_shared<CancelKey>());
  states->manage(std::make_shared<Streaming>());
  states->manage(std::make_shared<PendingUpdate>());
  states->manage(std::make_shared<EngineNet>(default_engine_net()));

  AppContext context = build_context_on_thread(embedded_assets());

  // The updater reads its public key from the description and nothing else.
  if (auto updater = make_update_facility(context.description.plugin_settings.at("updater"),
                                          context.description.version)) {
    facilities.updater = *updater;
  } else {
    std::fprintf(stderr, "updater unavailable: %s\n", updater.error().c_str());
  }

  linux_shell::ShellHooks hooks;
  // These notes wait for the setup hook because log_debug needs the app handle.
  hooks.setup = [](const ShellHandle& app) {
    if (auto note = linux_shell::lent_key_record_note()) log_debug(app, *note);
    if (!linux_shell::tray_host_present()) log_debug(app, kNoTrayHost);
    return setup_app(app);
  };
  hooks.on_command = [](const ShellHandle& app, PageCall& call) {
    return dispatch_command(app, call);
  };
  Error failed = linux_shell::run_linux_shell(std::move(context), std::move(states),
                                              std::move(facilities), std::move(hooks));
  // A return from the shell is treated as a failure, whatever the cause, and ends with exit code
  // 101.
  fatal("error while running tavrine: " + failed.text);
}

}  // namespace tavrine
