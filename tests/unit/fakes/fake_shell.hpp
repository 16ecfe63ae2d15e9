/*
 * Declares a shell that tests own and inspect directly. Code under test goes through the Shell
 * interface, while the test sets the public fields beforehand to script answers or failures and
 * reads them afterwards. TempDir gives each shell its own folder on disk, and the runtime and
 * state registry are real objects rather than recordings.
 */
#pragma once
// A shell for unit tests: a private settings folder, a real runtime, and windows,
// monitors, events, tray and process calls that are only recorded.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace tavrine::testing {

// A fresh folder below the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  // Two copies would each remove the same folder. Deleting the copies also leaves the class
  // without a move.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeOpener : public Opener {
 public:
  Result<void> open(const std::string& target) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  bool ignore_cursor = false;
  // Empty until set_window_position succeeds, so a test can tell an unmoved window from one moved
  // to 0, 0.
  std::optional<PhysicalPosition> position;
  int show_calls = 0;
  // Run in this order by send_window_event; no handler is ever taken out.
  std::vector<WindowEventHandler> handlers;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

// The methods lock mu themselves and it is not recursive, so a test may hold it to touch the
// fields below but must let go before calling a method that locks.
class FakeShell : public Shell {
 public:
  FakeShell();

  Result<std::filesystem::path> app_config_dir() override;
  std::string package_version() override { return version; }
  std::filesystem::path resolve_resource(std::string_view relative) override;
  rt::Runtime& runtime() override { return runtime_; }
  rt::StateRegistry& state() override { return state_; }
  Facilities& facilities() override { return facilities_; }

  bool window_exists(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_window_position(std::string_view label, PhysicalPosition pos) override;
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;

  Result<PhysicalPosition> cursor_position() override;
  Result<std::optional<MonitorInfo>> monitor_at_point(PhysicalPosition point) override;
  Result<std::optional<MonitorInfo>> primary_monitor() override;
  Result<std::vector<MonitorInfo>> list_monitors() override;

  void emit_event(std::string_view event, const Json& payload) override;

  Result<DecodedImage> decode_image(std::span<const uint8_t> png) override;
  Result<void> build_tray(std::string_view id, const DecodedImage& icon,
                          const std::vector<MenuItemSpec>& items,
                          TrayMenuHandler on_menu) override;

  void exit_app(int code) override;
  Result<void> restart_app() override;

  // --- test controls and records (guarded by mu)
  // The settings folder: <root>/config/com.tavrine.app
  std::filesystem::path config_dir() const { return root.path() / "config" / "com.tavrine.app"; }
  std::filesystem::path config_file() const { return config_dir() / "config.json"; }
  // Returns a copy taken under the lock, so later changes to the window do not show in it. An
  // unknown label throws std::out_of_range, where the Shell methods answer with an error.
  FakeWindow window(const std::string& label);
  std::vector<EmittedEvent> events();
  // Delivers a window event to the handlers of a window; gives the event afterwards.
  WindowEvent send_window_event(const std::string& label, WindowEvent ev);

  // Declared first, so the folder exists before the constructor derives resource_dir from it and
  // is removed only after the other members are gone.
  TempDir root;
  bool config_dir_resolves = true;
  std::string version = "0.1.39";
  std::filesystem::path resource_dir;

  std::mutex mu;
  // The transparent std::less<> lets find take a string_view without building a string. at still
  // wants the key type, hence the std::string labels of window and send_window_event.
  std::map<std::string, FakeWindow, std::less<>> windows;  // the four windows by default
  std::vector<MonitorInfo> monitors;
  int primary = 0;                     // index into monitors, -1: none
  std::optional<PhysicalPosition> cursor = PhysicalPosition{10, 10};  // nothing: query fails
  bool monitor_list_fails = false;
  bool primary_fails = false;
  int monitor_list_calls = 0;
  std::vector<EmittedEvent> emitted;
  std::optional<std::string> tray_fails_with;
  std::vector<MenuItemSpec> tray_items;
  std::string tray_id;
  TrayMenuHandler tray_handler;
  // Empty until exit_app is called; a later call overwrites the code.
  std::optional<int> exit_code;
  // Counts only restarts that were accepted.
  int restarts = 0;
  std::optional<std::string> restart_fails_with;  // restart_app answers it
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  // The same object facilities() returns, so a test can replace or reset a facility at any point.
  Facilities facilities_;

 private:
  // Declared after mu, the records and root, so it is destroyed before them.
  rt::Runtime runtime_{2, 2};
  rt::StateRegistry state_;
};

std::shared_ptr<FakeShell> make_fake_shell();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace tavrine::testing
