#pragma once
// The tray icon with its menu, and the settings window's close behaviour.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace tavrine {

std::span<const uint8_t> tray_template_png();
std::vector<MenuItemSpec> tray_menu_items();

// Builds the tray; a failed item, menu or icon is the set-up's error.
// An image that cannot be decoded stops the program with "tray template image".
Result<void> create_tray(const ShellHandle& app);

void handle_tray_menu(const ShellHandle& app, std::string_view item_id);
void hide_settings_on_close(const ShellHandle& app, WindowEvent& event);

}  // namespace tavrine
