#include "pipeline/hotkey.hpp"

#include <mutex>

#include "core/config.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {

// Defined by the dictation flow.
void on_hotkey_event(const ShellHandle& app, ShortcutState state);

namespace {
std::mutex g_error_mu;
std::optional<std::string> g_error;
}  // namespace

Result<void> register_hotkey(const ShellHandle& app, const std::string& accelerator) {
  auto& facility = app->facilities().hotkeys;
  if (!facility) return make_error("global hotkeys are not available in this build");
  auto shortcut = facility->parse_shortcut(accelerator);
  if (!shortcut) return make_error("bad shortcut: " + shortcut.error());
  ShellHandle owner = app;
  return facility->register_shortcut(
      *shortcut, [owner](ShortcutState state) { on_hotkey_event(owner, state); });
}

std::string platform_default_hotkey() { return "F9"; }

Result<void> set_hotkey(const ShellHandle& app, const std::string& hotkey) {
  Config config = load_config(app);
  const std::string old = config.hotkey;
  if (hotkey == old) return {};

  if (auto registered = register_hotkey(app, hotkey); !registered) return registered;
  set_hotkey_error(std::nullopt);

  // Registering succeeded, so the facility exists. The old text may never have
  // been registered (a failed start): its failures mean nothing here.
  auto& facility = app->facilities().hotkeys;
  if (auto previous = facility->parse_shortcut(old)) (void)facility->unregister_shortcut(*previous);

  config.hotkey = hotkey;
  return write_config(app, std::move(config));
}

void set_hotkey_error(std::optional<std::string> text) {
  std::lock_guard lock(g_error_mu);
  g_error = std::move(text);
}

std::optional<std::string> hotkey_status() {
  std::lock_guard lock(g_error_mu);
  return g_error;
}

}  // namespace tavrine
