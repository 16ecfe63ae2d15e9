#pragma once
// The application shell as the core sees it. The GTK/WebKit shell implements it
// on Linux; unit tests use a fake that records what happened.
//
// Window operations and monitor or cursor queries may be called from any thread:
// the shell carries them to its event-loop thread and runs them directly when
// already there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/facilities.hpp"
#include "runtime/state_registry.hpp"

namespace tavrine {

namespace rt {
class Runtime;
}

using Json = nlohmann::json;

// The answer to one page call: the compact JSON text of its value, or an error text.
using Answer = Result<std::string>;

// A value as an answer; text that is not UTF-8 is replaced rather than refused.
inline Answer json_answer(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline Answer null_answer() { return std::string("null"); }

// Takes exactly one answer for a page call.
using Reply = std::function<void(Answer)>;

// One call of an application command, as the shell delivers it.
struct PageCall {
  std::string name;
  Json args;  // normally an object keyed by argument name
  Reply reply;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// One display, in physical pixels.
struct MonitorInfo {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  int32_t work_x = 0, work_y = 0;
  uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Focused, Blurred, Other };
  Kind kind = Kind::Other;
  PhysicalPosition position;  // Moved
  // A handler of CloseRequested sets this to keep the window.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct DecodedImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

using TrayMenuHandler = std::function<void(std::string_view item_id)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // --- identity and folders
  // The per-user roaming application-data folder joined with the identifier.
  virtual Result<std::filesystem::path> app_config_dir() = 0;
  virtual std::string package_version() = 0;
  // A path below the program's resource folder.
  virtual std::filesystem::path resolve_resource(std::string_view relative) = 0;

  // --- runtime, state, facilities
  virtual rt::Runtime& runtime() = 0;
  virtual rt::StateRegistry& state() = 0;
  virtual Facilities& facilities() = 0;

  // --- windows, by label; an unknown label does nothing and fails
  virtual bool window_exists(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> set_window_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual void on_window_event(std::string_view label, WindowEventHandler handler) = 0;

  // --- monitors and cursor, physical pixels
  virtual Result<PhysicalPosition> cursor_position() = 0;
  virtual Result<std::optional<MonitorInfo>> monitor_at_point(PhysicalPosition point) = 0;
  virtual Result<std::optional<MonitorInfo>> primary_monitor() = 0;
  virtual Result<std::vector<MonitorInfo>> list_monitors() = 0;

  // --- events: to every page and every core listener
  virtual void emit_event(std::string_view event, const Json& payload) = 0;

  // --- tray
  virtual Result<DecodedImage> decode_image(std::span<const uint8_t> png) = 0;
  virtual Result<void> build_tray(std::string_view id, const DecodedImage& icon,
                                  const std::vector<MenuItemSpec>& items,
                                  TrayMenuHandler on_menu) = 0;

  // --- process
  virtual void exit_app(int code) = 0;
  // Starts the same executable again with the same environment, then exits;
  // when the new process cannot be started, this one runs on and the error says why.
  virtual Result<void> restart_app() = 0;
};

// The cloneable handle every command body, task and thread holds.
using ShellHandle = std::shared_ptr<Shell>;

}  // namespace tavrine
