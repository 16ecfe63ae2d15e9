/*
 * Brings the app up once the shell has a handle: it records the version, starts the update loop,
 * creates the tray, registers the hotkey and then places the windows. Only a tray failure is
 * returned as an error, and it stops the steps after it. A hotkey that cannot be registered is
 * kept as an error text instead, and settings are read afresh from the config by each step that
 * needs them.
 */
#include "app/app.hpp"
#include "core/autoupdate.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/placement.hpp"
#include "core/tray.hpp"
#include "pipeline/fsm.hpp"
#include "pipeline/hotkey.hpp"

namespace tavrine {

namespace {

// Writes the config only when the version differs, so an ordinary start leaves the file alone.
void record_version(const ShellHandle& app) {
  Config c = load_config(app);
  const std::string version = app->package_version();
  if (c.last_run_version != version) {
    c.last_run_version = version;
    (void)write_config(app, std::move(c));
  }
}

// The legacy defaults move to the platform default; any other text stays.
std::string migrate_hotkey(const ShellHandle& app) {
  std::string hotkey = load_config(app).hotkey;
  if (hotkey == "Control+Alt+Space" || hotkey == "Alt+Space") {
    hotkey = platform_default_hotkey();
    Config c = load_config(app);
    c.hotkey = hotkey;
    (void)write_config(app, std::move(c));
    log_debug(app, "hotkey migrated to platform default " + hotkey + " (U-014)");
  }
  // The new hotkey is returned even if saving it failed, so this run uses it either way.
  return hotkey;
}

void register_with_fallback(const ShellHandle& app, const std::string& hotkey) {
  auto first = register_hotkey(app, hotkey);
  if (first) return;
  const std::string fallback = platform_default_hotkey();
  log_debug(app, "hotkey '" + hotkey + "' failed (" + first.error() + "); falling back to " +
                     fallback);
  // When the failed hotkey already is the default, a second try is skipped. A fallback that works
  // replaces the saved hotkey, so the next start asks for it directly.
  if (fallback != hotkey && register_hotkey(app, fallback)) {
    Config c = load_config(app);
    c.hotkey = fallback;
    (void)write_config(app, std::move(c));
    return;
  }
  // Reports the first failure, not the fallback's, since it names the hotkey the config asked for.
  set_hotkey_error("'" + hotkey + "' failed: " + first.error());
}

// The update loop learns whether a dictation is busy from here, not from the
// dictation's own headers.
void spawn_updates(ShellHandle app) {
  // The Fsm is looked up before app is moved into the call below.
  Fsm& fsm = app->state().get<Fsm>();
  spawn_autoupdate_thread(std::move(app), [&fsm] { return fsm_busy(fsm); });
}

}  // namespace

Result<void> setup_app(const ShellHandle& app) { return setup_app(app, spawn_updates); }

Result<void> setup_app(const ShellHandle& app,
                       const std::function<void(ShellHandle)>& spawn_updates) {
  record_version(app);
  spawn_updates(app);
  if (auto tray = create_tray(app); !tray) return tray;
  register_with_fallback(app, migrate_hotkey(app));

  if (app->window_exists("hud")) (void)app->set_ignore_cursor_events("hud", true);
  place_hud(app);
  show_hud(app);

  if (load_config(app).mic_button) {
    place_mic_window(app);
    if (app->window_exists("mic")) (void)app->show_window("mic");
  }

  if (app->window_exists("settings")) {
    // A weak handle, because a strong one inside a handler the shell holds would keep the shell
    // alive.
    std::weak_ptr<Shell> weak = app;
    app->on_window_event("settings", [weak](WindowEvent& ev) {
      if (auto shell = weak.lock()) hide_settings_on_close(shell, ev);
    });
  }
  return {};
}

}  // namespace tavrine
