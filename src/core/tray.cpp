/*
 * Builds the tray icon and menu and routes clicks by item id, so the ids in tray_menu_items must
 * match those handle_tray_menu compares; an id without a branch does nothing.
 */
#include "core/tray.hpp"

namespace tavrine {

std::vector<MenuItemSpec> tray_menu_items() {
  return {
      {"status", "Tavrine — idle", false},
      {"settings", "Settings…", true},
      {"quit", "Quit Tavrine", true},
  };
}

Result<void> create_tray(const ShellHandle& app) {
  auto image = app->decode_image(tray_template_png());
  if (!image) fatal("tray template image: " + image.error());
  // A weak reference keeps the menu handler from prolonging the shell's life; a click after the
  // shell is gone does nothing.
  std::weak_ptr<Shell> weak = app;
  return app->build_tray("tray", *image, tray_menu_items(), [weak](std::string_view id) {
    if (auto shell = weak.lock()) handle_tray_menu(shell, id);
  });
}

void handle_tray_menu(const ShellHandle& app, std::string_view item_id) {
  if (item_id == "quit") {
    app->exit_app(0);
  } else if (item_id == "settings") {
    if (!app->window_exists("settings")) return;
    (void)app->show_window("settings");
    (void)app->focus_window("settings");
  }
}

void hide_settings_on_close(const ShellHandle& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Hiding instead of closing keeps the window in existence, which the tray's settings item needs
  // to show it again.
  event.prevent_close();
  (void)app->hide_window("settings");
}

}  // namespace tavrine
