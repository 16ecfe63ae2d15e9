#pragma once
// The compiled-in description the shell is built from: identity, the four
// windows, where the front end comes from, the updater's settings, package
// facts and the window icon. Literal data; nothing is read at run time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/asset_table.hpp"
#include "context/permissions.hpp"
#include "net/url.hpp"
#include "update/semver.hpp"

namespace tavrine {

struct WindowDefinition {
  std::string label;
  std::string page;  // below the front-end root; served as "/" + page
  std::string title;
  double width;  // logical pixels, inner size
  double height;
  bool created_at_start;
  bool visible_at_start;
  bool centred;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool focused_at_start;
  bool focusable;  // false: never takes keyboard focus, not even when clicked
  bool decorated;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
  bool shadow;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
};

struct PackageFacts {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

inline constexpr uint32_t kWindowIconSize = 32;
inline constexpr size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;

// 32 x 32 RGBA, straight alpha, rows from the top.
std::span<const uint8_t, kWindowIconBytes> window_icon_rgba();

struct WindowIcon {
  uint32_t width;
  uint32_t height;
  std::span<const uint8_t> rgba;
};

struct AppDescription {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;  // main, hud, settings, mic
  SecuritySettings security;
  // Shell switches; nothing in the core or the pages depends on them.
  bool page_bridge_global;  // the page bridge is also reachable as a global object
  bool disk_asset_access;   // pages may load files from disk by path
  bool web_inspector;       // the webview's developer tools
  Url dev_server_address;   // carried along; pages always come from the asset table
  std::filesystem::path frontend_dir;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  PackageFacts package;
  WindowIcon window_icon;

  const WindowDefinition* window(std::string_view label) const;
};

struct AppContext {
  AppDescription description;
  AssetTable assets;
  PagePermissions permissions;
};

// Builds the whole context in one pass. Fails only when a literal is broken:
// the development-server address, the version text or a window pattern.
Result<AppContext> build_app_context(AssetTable assets);

// The body of the context-building thread.
Result<AppContext> context_thread_body(AssetTable assets);

using ContextBody = std::function<Result<AppContext>(AssetTable)>;

inline constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Runs `body` on a thread of its own with an 8 MiB stack and waits for it.
// A thread that cannot be started is fatal; a failed build writes one line to
// stderr and ends the process with exit code 101.
AppContext build_context_on_thread(AssetTable assets, ContextBody body = context_thread_body);

}  // namespace tavrine
