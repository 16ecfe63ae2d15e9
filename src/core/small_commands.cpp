/*
 * Opens addresses through the platform opener, and changes the microphone button's settings by
 * loading the whole record, altering one member and writing it back.
 */
#include "core/small_commands.hpp"

#include "core/config.hpp"
#include "core/placement.hpp"
#include "platform/opener.hpp"

namespace tavrine {

void open_url(const ShellHandle& app, const std::string& url) {
  if (auto& opener = app->facilities().opener) (void)opener->open(url);
}

void open_mic_settings(const ShellHandle& app) { open_url(app, kMicPrivacySettings); }

Result<void> save_mic_pos(const ShellHandle& app, int32_t x, int32_t y) {
  Config c = load_config(app);
  c.mic_button_pos = std::make_pair(x, y);
  return write_config(app, std::move(c));
}

Result<void> set_mic_button(const ShellHandle& app, bool on) {
  Config c = load_config(app);
  c.mic_button = on;
  // The window changes only after the setting is stored, so a failed write leaves it as it was.
  if (auto w = write_config(app, std::move(c)); !w) return w;
  if (!app->window_exists("mic")) return {};
  // Placing comes before showing, so the button does not appear at an old position first.
  if (on) {
    place_mic_window(app);
    (void)app->show_window("mic");
  } else {
    (void)app->hide_window("mic");
  }
  return {};
}

}  // namespace tavrine
