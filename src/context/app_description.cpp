#include "context/app_description.hpp"

#include <utility>

#include "base/build_settings.hpp"

namespace tavrine {
namespace {

constexpr std::string_view kDevServerAddress = "http://localhost:1420/";

}  // namespace

const WindowDefinition* AppDescription::window(std::string_view label) const {
  for (const WindowDefinition& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> build_app_context(AssetTable assets) {
  // Identity.
  std::string product_name = "Tavrine";
  std::string version = build::kVersion;
  std::string identifier = "com.tavrine.app";

  // Windows, in creation order. All created hidden at start.
  // clang-format off
  std::vector<WindowDefinition> windows;
  windows.push_back(WindowDefinition{
      .label = "main", .page = "index.html", .title = "Tavrine",
      .width = 400, .height = 300,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = true, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = true, .decorated = true, .transparent = false,
      .always_on_top = false, .skip_taskbar = false, .shadow = true});
  windows.push_back(WindowDefinition{
      .label = "hud", .page = "hud.html", .title = "Tavrine HUD",
      .width = 420, .height = 64,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = false, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = true, .decorated = false, .transparent = true,
      .always_on_top = true, .skip_taskbar = true, .shadow = false});
  windows.push_back(WindowDefinition{
      .label = "settings", .page = "settings.html", .title = "Tavrine",
      .width = 720, .height = 520,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = true, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = true, .decorated = true, .transparent = false,
      .always_on_top = false, .skip_taskbar = false, .shadow = true});
  windows.push_back(WindowDefinition{
      .label = "mic", .page = "mic.html", .title = "Tavrine Mic",
      .width = 56, .height = 56,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = false, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = false, .decorated = false, .transparent = true,
      .always_on_top = true, .skip_taskbar = true, .shadow = false});
  // clang-format on

  // Application section: no content-security policy, every other option off.
  SecuritySettings security{};

  // Build section.
  auto dev_server = parse_url(kDevServerAddress);
  if (!dev_server) {
    return make_error("invalid development server address `" + std::string(kDevServerAddress) +
                      "`: " + dev_server.error());
  }
  std::filesystem::path frontend_dir = "../dist";

  // Packaging section.
  std::vector<std::string> bundle_icons = {"icons/32x32.png", "icons/128x128.png",
                                           "icons/icon.icns", "icons/icon.ico"};

  // The update facility's settings: its default manifest and its only public key.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array(
      {std::string("https://") + build::kUpdateHost + "/downloads/latest.json"});
  updater["pubkey"] = build::kUpdatePubkey;
  plugin_settings.emplace("updater", std::move(updater));

  AssetTable asset_table = std::move(assets);

  // Package facts.
  auto package_version = parse_semver(version);
  if (!package_version) {
    return make_error("invalid package version `" + version + "`: " + package_version.error());
  }
  PackageFacts package{.name = product_name,
                       .version = std::move(*package_version),
                       .authors = "you",
                       .description = "Push-to-talk dictation that types what you say",
                       .program_name = "app"};

  auto permissions = build_page_permissions();
  if (!permissions) return make_error("invalid page permissions: " + permissions.error());

  auto pixels = window_icon_rgba();
  return AppContext{
      .description =
          AppDescription{
              .product_name = std::move(product_name),
              .version = std::move(version),
              .identifier = std::move(identifier),
              .windows = std::move(windows),
              .security = std::move(security),
              .page_bridge_global = true,
              .disk_asset_access = false,
              .web_inspector = false,
              .dev_server_address = std::move(*dev_server),
              .frontend_dir = std::move(frontend_dir),
              .bundle_icons = std::move(bundle_icons),
              .plugin_settings = std::move(plugin_settings),
              .package = std::move(package),
              .window_icon = WindowIcon{kWindowIconSize, kWindowIconSize, pixels},
          },
      .assets = std::move(asset_table),
      .permissions = std::move(*permissions),
  };
}

Result<AppContext> context_thread_body(AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace tavrine
