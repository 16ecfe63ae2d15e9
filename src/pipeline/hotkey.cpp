#include "pipeline/hotkey.hpp"

#include <mutex>

#include "core/config.hpp"
#include "pipeline/dictation.hpp"  // on_hotkey_event, which a press and a release start
#include "platform/accelerator.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {

namespace {

std::mutex g_error_mu;
std::optional<std::string> g_error;

// What this process holds registered, whatever config.json says now: the file
// may have been edited by hand or rewritten by another copy of the program.
// Bound to the facility it was registered with.
struct Held {
  std::weak_ptr<HotkeyFacility> facility;
  std::string accelerator;
};
std::mutex g_held_mu;
Held g_held;
// One change of the hotkey at a time.
std::mutex g_change_mu;

std::optional<std::string> held_with(const std::shared_ptr<HotkeyFacility>& facility) {
  std::lock_guard lock(g_held_mu);
  if (!facility || g_held.facility.lock() != facility) return std::nullopt;
  return g_held.accelerator;
}

void hold(const std::shared_ptr<HotkeyFacility>& facility, std::optional<std::string> accelerator) {
  std::lock_guard lock(g_held_mu);
  g_held = accelerator ? Held{facility, std::move(*accelerator)} : Held{};
}

// The paste sends Control+V itself: as the hotkey, each paste would start a
// dictation and the keys would never reach the program.
bool is_paste_chord(const Shortcut& shortcut) {
  static const Shortcut paste = *parse_accelerator("Control+V");
  return shortcut == paste;
}

}  // namespace

Result<void> register_hotkey(const ShellHandle& app, const std::string& accelerator) {
  auto& facility = app->facilities().hotkeys;
  if (!facility) return make_error("global hotkeys are not available in this build");
  auto shortcut = facility->parse_shortcut(accelerator);
  if (!shortcut) return make_error("bad shortcut: " + shortcut.error());
  ShellHandle owner = app;
  auto registered = facility->register_shortcut(
      *shortcut, [owner](ShortcutState state) { on_hotkey_event(owner, state); });
  if (registered) hold(facility, accelerator);
  return registered;
}

std::string platform_default_hotkey() { return "F9"; }

std::optional<Shortcut> held_hotkey(const ShellHandle& app) {
  const std::shared_ptr<HotkeyFacility> facility = app->facilities().hotkeys;
  const std::optional<std::string> held = held_with(facility);
  if (!held) return std::nullopt;
  auto parsed = facility->parse_shortcut(*held);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<void> set_hotkey(const ShellHandle& app, const std::string& hotkey) {
  std::lock_guard change(g_change_mu);
  const std::shared_ptr<HotkeyFacility> facility = app->facilities().hotkeys;
  if (!facility) return make_error("global hotkeys are not available in this build");
  auto shortcut = facility->parse_shortcut(hotkey);
  if (!shortcut) return make_error("bad shortcut: " + shortcut.error());
  if (is_paste_chord(*shortcut)) return make_error(kPasteChordRefused);

  const std::optional<std::string> held = held_with(facility);
  std::optional<Shortcut> held_shortcut;
  if (held) {
    if (auto parsed = facility->parse_shortcut(*held)) held_shortcut = *parsed;
  }
  Config config = load_config(app);
  if (held_shortcut && *held_shortcut == *shortcut) {
    // Already held: at most the file has to say so.
    if (config.hotkey == hotkey) return {};
    config.hotkey = hotkey;
    auto written = write_config(app, std::move(config));
    if (written) {
      hold(facility, hotkey);
      set_hotkey_error(std::nullopt);
    }
    return written;
  }

  if (auto registered = register_hotkey(app, hotkey); !registered) return registered;
  config.hotkey = hotkey;
  if (auto written = write_config(app, std::move(config)); !written) {
    // The old key stays the hotkey, as the file still says.
    (void)facility->unregister_shortcut(*shortcut);
    hold(facility, held);
    return written;
  }
  if (held_shortcut) (void)facility->unregister_shortcut(*held_shortcut);
  set_hotkey_error(std::nullopt);
  return {};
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
