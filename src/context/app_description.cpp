/*
 * Assembles the fixed description of the app: its identity, windows, update settings, package
 * facts and icon, joined with the assets and page permissions it is given or builds.
 * build_app_context runs the steps that can fail first and returns the first error, so a context
 * is either complete or absent. Other code finds windows by label and update settings by key, so
 * those strings must stay in step with their users.
 */
#include "context/app_description.hpp"

#include <utility>

#include "base/build_settings.hpp"

namespace tavrine {
namespace {

constexpr std::string_view kDevServerAddress = "http://localhost:1420/";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The version comes from the build settings and must parse as a semantic version, or package_facts
// fails and no context is built.
Identity identity() { return {"Tavrine", build::kVersion, "com.tavrine.app"}; }

// In creation order. All created hidden at start.
std::vector<WindowDefinition> window_definitions() {
  // clang-format off
  std::vector<WindowDefinition> windows;
  windows.push_back(WindowDefinition{
      .label = "main", .page = "index.html", .title = "Tavrine",
      .width = 400, .height = 300,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = true, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = true, .decorated = true, .transparent = false,
      .always_on_top = false, .skip_taskbar = false, .shadow = true});
  // setup_app also makes this window ignore the cursor, then places and shows it. Its label "hud"
  // is the name used there.
  windows.push_back(WindowDefinition{
      .label = "hud", .page = "hud.html", .title = "Tavrine HUD",
      .width = 420, .height = 64,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = false, .maximizable = true, .minimizable = true, .closable = true,
      // A click on the pill must leave the keyboard with the program typed into.
      .focused_at_start = true, .focusable = false, .decorated = false, .transparent = true,
      .always_on_top = true, .skip_taskbar = true, .shadow = false});
  // setup_app attaches a close handler under this label that goes through hide_settings_on_close.
  windows.push_back(WindowDefinition{
      .label = "settings", .page = "settings.html", .title = "Tavrine",
      .width = 720, .height = 520,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = true, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = true, .decorated = true, .transparent = false,
      .always_on_top = false, .skip_taskbar = false, .shadow = true});
  // Shown by setup_app only when the config's mic_button is on. Like the pill, it cannot take the
  // focus, so clicking it leaves the keyboard where it was.
  windows.push_back(WindowDefinition{
      .label = "mic", .page = "mic.html", .title = "Tavrine Mic",
      .width = 56, .height = 56,
      .created_at_start = true, .visible_at_start = false, .centred = false,
      .resizable = false, .maximizable = true, .minimizable = true, .closable = true,
      .focused_at_start = true, .focusable = false, .decorated = false, .transparent = true,
      .always_on_top = true, .skip_taskbar = true, .shadow = false});
  // clang-format on
  return windows;
}

Result<Url> dev_server_address() {
  auto dev_server = parse_url(kDevServerAddress);
  // The address is a constant, so this fails only if an edit makes it unparsable; the message then
  // quotes it.
  if (!dev_server) {
    return make_error("invalid development server address `" + std::string(kDevServerAddress) +
                      "`: " + dev_server.error());
  }
  return dev_server;
}

// The update facility's settings: its default manifest and its only public key.
std::map<std::string, nlohmann::json, std::less<>> plugin_settings() {
  std::map<std::string, nlohmann::json, std::less<>> settings;
  nlohmann::json updater = nlohmann::json::object();
  // array() makes the list explicit, so a single address still becomes a JSON array with one
  // element.
  updater["endpoints"] = nlohmann::json::array(
      {std::string("https://") + build::kUpdateHost + "/downloads/latest.json"});
  updater["pubkey"] = build::kUpdatePubkey;
  // run() fetches this entry with at("updater"), which throws if the key is renamed here alone.
  settings.emplace("updater", std::move(updater));
  return settings;
}

Result<PackageFacts> package_facts(const Identity& id) {
  auto version = parse_semver(id.version);
  // The text is parsed here once, so later code can work with a version value instead of a string.
  if (!version) {
    return make_error("invalid package version `" + id.version + "`: " + version.error());
  }
  return PackageFacts{.name = id.product_name,
                      .version = std::move(*version),
                      .authors = "you",
                      .description = "Push-to-talk dictation that types what you say",
                      .program_name = "app"};
}

}  // namespace

// Returns the first window with this label, or null when there is none. The pointer leads into the
// windows vector, so it lasts only as long as the description and until that vector changes.
const WindowDefinition* AppDescription::window(std::string_view label) const {
  for (const WindowDefinition& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> build_app_context(AssetTable assets) {
  Identity id = identity();

  // Build section.
  auto dev_server = dev_server_address();
  // The error is wrapped anew because a Result<Url> does not convert to a Result<AppContext>.
  if (!dev_server) return Error{dev_server.error()};

  // package_facts copies what it needs from id, so it has to run before the name and version are
  // moved out below.
  auto package = package_facts(id);
  if (!package) return Error{package.error()};

  auto permissions = build_page_permissions();
  if (!permissions) return make_error("invalid page permissions: " + permissions.error());

  // From here on nothing returns an error: the results were checked above and are now moved in.
  // The windows and plugin settings are built in place from constants and build settings.
  return AppContext{
      .description =
          AppDescription{
              .product_name = std::move(id.product_name),
              .version = std::move(id.version),
              .identifier = std::move(id.identifier),
              .windows = window_definitions(),
              // Application section: no content-security policy, every other option off.
              .security = SecuritySettings{},
              .page_bridge_global = true,
              .disk_asset_access = false,
              .web_inspector = false,
              .dev_server_address = std::move(*dev_server),
              .frontend_dir = "../dist",
              // Packaging section.
              .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns",
                               "icons/icon.ico"},
              .plugin_settings = plugin_settings(),
              .package = std::move(*package),
              .window_icon = WindowIcon{kWindowIconSize, kWindowIconSize, window_icon_rgba()},
          },
      .assets = std::move(assets),
      .permissions = std::move(*permissions),
  };
}

// Takes the asset table by value and moves it on, so the table is handed over rather than copied.
Result<AppContext> context_thread_body(AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace tavrine
