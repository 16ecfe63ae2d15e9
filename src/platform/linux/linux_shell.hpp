#pragma once
// The shell's inside: one GTK window with one web view per window definition,
// the page bridge, the event bus and the tray. Everything that touches GTK or
// WebKit runs on the event-loop thread; the Shell methods carry themselves there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_description.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "webview/event_bus.hpp"
#include "webview/page_protocol.hpp"

namespace tavrine::linux_shell {

// The shell's toolkit-free half, which this backend puts on GTK and WebKit.
namespace page = webview::page;
using webview::CoreListener;
using webview::EmitPlan;
using webview::EventBus;
using webview::EventId;
using webview::EventTarget;
using webview::is_valid_event_name;
using webview::PageDelivery;

class LinuxShell;

// The last press inside a window: a native drag starts from its button and time.
struct PressInfo {
  guint button = 0;
  guint32 time = 0;
};

struct ShellWindow {
  LinuxShell* shell = nullptr;
  std::string label;
  WindowDefinition def;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<WindowEventHandler> handlers;
  std::optional<PhysicalPosition> last_position;
  std::optional<PressInfo> last_press;
  // A floating window moved by the pointer: which button, and the pointer's
  // offset from the window's origin (logical pixels).
  struct Drag {
    guint button = 0;
    int dx = 0, dy = 0;
  };
  std::optional<Drag> drag;
  bool focused = false;
  bool ignores_cursor = false;  // click-through asked for
  bool test_script_ran = false;
  bool loaded_once = false;
};

class PendingReply;
class Tray;

class LinuxShell : public Shell {
 public:
  LinuxShell(AppContext context, std::unique_ptr<rt::StateRegistry> states, Facilities facilities,
             ShellHooks hooks);
  ~LinuxShell() override;

  // --- Shell
  Result<std::filesystem::path> app_config_dir() override;
  std::string package_version() override;
  std::filesystem::path resolve_resource(std::string_view relative) override;
  rt::Runtime& runtime() override { return runtime_; }
  rt::StateRegistry& state() override { return *states_; }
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
                          const std::vector<MenuItemSpec>& items, TrayMenuHandler on_menu) override;

  void exit_app(int code) override;
  Result<void> restart_app() override;

  // --- the shell's own side
  // Starts the program again and ends this process, or says why it cannot.
  Result<void> restart_now();
  void set_handle(ShellHandle self) { self_ = std::move(self); }
  EventBus& events() { return bus_; }

  // Event-loop thread only from here on.
  Result<void> create_windows();
  // Runs setup, then the loop; ends the process.
  [[noreturn]] void run();

  ShellWindow* find_window(std::string_view label);
  void forget_window(std::string_view label);

  // One page call, as the message handler receives it.
  void on_page_message(ShellWindow& caller, JSCValue* value, WebKitScriptMessageReply* reply);
  // Sends one emission to the pages and core listeners the plan names.
  void deliver(const EmitPlan& plan, std::string_view event, const Json& payload);
  // A window event: to the core's handlers and, as an event, to the pages.
  void window_moved(ShellWindow& w);
  void window_focus_changed(ShellWindow& w, bool focused);
  bool window_close_requested(ShellWindow& w);  // true: keep the window
  void page_committed(ShellWindow& w);
  void page_loaded(ShellWindow& w);

  // Window operations on the event-loop thread.
  void show_now(ShellWindow& w);
  void hide_now(ShellWindow& w);
  void focus_now(ShellWindow& w);
  void move_now(ShellWindow& w, PhysicalPosition pos);
  void ignore_cursor_now(ShellWindow& w, bool ignore);
  Result<void> start_drag_now(ShellWindow& w);
  PhysicalPosition outer_position_now(ShellWindow& w);
  PhysicalPosition inner_position_now(ShellWindow& w);
  int scale_of(ShellWindow& w);

  std::vector<MonitorInfo> monitors_now(std::vector<std::string>* names = nullptr);
  std::optional<MonitorInfo> primary_now(std::string* name = nullptr);
  std::optional<PhysicalPosition> cursor_now();

  const AppContext& context() const { return context_; }

 private:
  friend struct ShellCommands;  // the rows of the shell's own commands, in bridge.cpp

  // A shell command granted to the page: its answer, or none for a call that
  // never answers (the process restarts).
  std::optional<Answer> serve_shell_command(ShellWindow& caller, const std::string& key,
                                            const Json& args);
  std::optional<Answer> serve_window_command(std::string_view command, const page::ShellArgs& args);
  void run_test_script(ShellWindow& w);
  [[noreturn]] void end_process(int code);

  template <class F>
  auto with_window(std::string_view label, F op) -> Result<void>;

  AppContext context_;
  std::unique_ptr<rt::StateRegistry> states_;
  Facilities facilities_;
  ShellHooks hooks_;
  ShellHandle self_;
  rt::Runtime runtime_;
  EventBus bus_;

  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* web_settings_ = nullptr;
  // Event-loop thread only.
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  bool loop_running_ = false;
  std::optional<int> exit_code_;
};

// Registers the page scheme on the web context, serving the context's assets.
void register_page_scheme(WebKitWebContext* web_context, const AssetTable& assets);

// The window and its web view, hidden, loading its page.
std::unique_ptr<ShellWindow> make_window(LinuxShell& shell, const WindowDefinition& def,
                                         WebKitWebContext* web_context, WebKitSettings* settings,
                                         WebKitWebView* related);

// Sets an environment variable that tunes the web engine's processes, unless
// the user set it already. Programs the shell starts (spawn_detached) do not
// inherit it: it is for this program's engine, not for the user's browser.
void set_engine_variable(const char* name, const char* value);
// Whether an environment entry ("NAME=value") is one set_engine_variable set.
bool is_engine_variable(std::string_view entry);

// Starts program (looked up on PATH when it holds no "/") with argv and the
// process environment less the engine variables; the child is reaped by the
// event loop, never waited for.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                            bool new_session);

}  // namespace tavrine::linux_shell
