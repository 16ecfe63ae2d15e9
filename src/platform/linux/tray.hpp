#pragma once
// The tray icon: an AppIndicator (StatusNotifierItem) with a GTK menu.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace tavrine::linux_shell {

// PNG (or any format gdk-pixbuf reads) to straight RGBA rows.
Result<DecodedImage> decode_png(std::span<const uint8_t> bytes);

// Whether this desktop shows tray icons now: a StatusNotifier host (its
// watcher on the session bus) or a system tray (the XEmbed selection's owner).
// Event-loop thread.
bool tray_host_present();

class Tray {
 public:
  // Event-loop thread. The icon, a template image, is written as the panel
  // icon (panel_icon.hpp) in a PNG in a private folder below the user's
  // runtime folder, where the indicator host reads it.
  static Result<std::unique_ptr<Tray>> build(std::string_view id, std::string_view title,
                                             const DecodedImage& icon,
                                             const std::vector<MenuItemSpec>& items,
                                             TrayMenuHandler on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Removes the icon's folder; for the end of the process.
  void remove_files();

  struct Item;

 private:
  Tray() = default;

  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget*
  std::filesystem::path folder_;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace tavrine::linux_shell
