// The shell's life: start-up, the Shell operations the core calls from any
// thread, and the end of the process.
#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/folders.hpp"
#include "platform/linux/linux_shell.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/opener_linux.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/xtest_keyboard.hpp"

namespace tavrine::linux_shell {

Error run_linux_shell(AppContext context, std::unique_ptr<rt::StateRegistry> states,
                      Facilities facilities, ShellHooks hooks) {
  // A long recording's buffers run to tens of MB. glibc's heap raises the size
  // above which a block is given straight back to the system to that of the
  // largest block freed so far, so from the second long dictation on it would
  // keep them; a fixed threshold gives each one back when it is freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Input shapes, pointer grabs and the window hints need X11; under Wayland
  // the shell runs on XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(display && *display
                          ? "cannot open the X display " + std::string(display)
                          : std::string("cannot open an X display: DISPLAY is not set"));
  }
  adopt_main_thread();

  if (!states) states = std::make_unique<rt::StateRegistry>();
  if (!facilities.opener) facilities.opener = std::make_shared<LinuxOpener>();
  auto shell = std::make_shared<LinuxShell>(std::move(context), std::move(states),
                                            std::move(facilities), std::move(hooks));
  shell->set_handle(shell);
  if (auto created = shell->create_windows(); !created) return Error{created.error()};
  shell->run();
}


namespace {

// Read once, at start: an update swaps the installation folder away, after which
// /proc/self/exe names the old tree's moved copy instead of the installed path.
const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
  }();
  return path;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

MonitorInfo monitor_info(GdkMonitor* m) {
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  MonitorInfo info;
  info.x = g.x * s;
  info.y = g.y * s;
  info.width = static_cast<uint32_t>(g.width * s);
  info.height = static_cast<uint32_t>(g.height * s);
  info.work_x = wa.x * s;
  info.work_y = wa.y * s;
  info.work_width = static_cast<uint32_t>(wa.width * s);
  info.work_height = static_cast<uint32_t>(wa.height * s);
  info.scale = s;
  return info;
}

std::string monitor_name(GdkMonitor* m) {
  const char* model = gdk_monitor_get_model(m);
  return model ? model : "";
}

LinuxShell* g_shell = nullptr;

gboolean on_signal(gpointer data) {
  // A stop request from outside ends like a quit, with the shell's cleanup.
  if (g_shell) g_shell->exit_app(128 + GPOINTER_TO_INT(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

LinuxShell::LinuxShell(AppContext context, std::unique_ptr<rt::StateRegistry> states,
                       Facilities facilities, ShellHooks hooks)
    : context_(std::move(context)),
      states_(std::move(states)),
      facilities_(std::move(facilities)),
      hooks_(std::move(hooks)) {}

LinuxShell::~LinuxShell() = default;

Result<std::filesystem::path> LinuxShell::app_config_dir() {
  auto base = roaming_dir();
  if (!base) return Error{base.error()};
  return *base / context_.description.identifier;
}

std::string LinuxShell::package_version() { return context_.description.version; }

std::filesystem::path LinuxShell::resolve_resource(std::string_view relative) {
  const std::filesystem::path dir = executable_path().parent_path();
  const std::filesystem::path installed = dir / ".." / "share" / "tavrine";
  std::error_code ec;
  if (std::filesystem::is_directory(installed, ec)) {
    return (installed / relative).lexically_normal();
  }
  return dir / relative;
}

ShellWindow* LinuxShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

template <class F>
auto LinuxShell::with_window(std::string_view label, F op) -> Result<void> {
  return run_on_main([&]() -> Result<void> {
    ShellWindow* w = find_window(label);
    if (!w) return make_error(page::window_not_found(label));
    op(*w);
    return {};
  });
}

bool LinuxShell::window_exists(std::string_view label) {
  return run_on_main([&] { return find_window(label) != nullptr; });
}

Result<void> LinuxShell::show_window(std::string_view label) {
  return with_window(label, [this](ShellWindow& w) { show_now(w); });
}

Result<void> LinuxShell::hide_window(std::string_view label) {
  return with_window(label, [this](ShellWindow& w) { hide_now(w); });
}

Result<void> LinuxShell::focus_window(std::string_view label) {
  return with_window(label, [this](ShellWindow& w) { focus_now(w); });
}

Result<void> LinuxShell::set_window_position(std::string_view label, PhysicalPosition pos) {
  return with_window(label, [this, pos](ShellWindow& w) { move_now(w, pos); });
}

Result<void> LinuxShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return with_window(label, [this, ignore](ShellWindow& w) { ignore_cursor_now(w, ignore); });
}

void LinuxShell::on_window_event(std::string_view label, WindowEventHandler handler) {
  run_on_main([&] {
    if (ShellWindow* w = find_window(label)) w->handlers.push_back(std::move(handler));
  });
}

std::vector<MonitorInfo> LinuxShell::monitors_now(std::vector<std::string>* names) {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    out.push_back(monitor_info(m));
    if (names) names->push_back(monitor_name(m));
  }
  return out;
}

std::optional<MonitorInfo> LinuxShell::primary_now(std::string* name) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without a primary output mark none; the first one then serves.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  if (name) *name = monitor_name(m);
  return monitor_info(m);
}

std::optional<PhysicalPosition> LinuxShell::cursor_now() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  const int s = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
  return PhysicalPosition{x * s, y * s};
}

Result<PhysicalPosition> LinuxShell::cursor_position() {
  auto p = run_on_main([this] { return cursor_now(); });
  if (!p) return make_error("no pointer device");
  return *p;
}

Result<std::optional<MonitorInfo>> LinuxShell::monitor_at_point(PhysicalPosition point) {
  return run_on_main([&] {
    std::optional<MonitorInfo> found;
    for (const MonitorInfo& m : monitors_now()) {
      if (page::monitor_contains(m, point)) {
        found = m;
        break;
      }
    }
    return found;
  });
}

Result<std::optional<MonitorInfo>> LinuxShell::primary_monitor() {
  return run_on_main([this] { return primary_now(); });
}

Result<std::vector<MonitorInfo>> LinuxShell::list_monitors() {
  return run_on_main([this] { return monitors_now(); });
}

void LinuxShell::emit_event(std::string_view event, const Json& payload) {
  // The plan is made on the event-loop thread, in turn with the pages' own
  // listen and emit calls.
  post_to_main(
      [this, event = std::string(event), payload] { deliver(bus_.emit(event), event, payload); });
}

Result<DecodedImage> LinuxShell::decode_image(std::span<const uint8_t> png) {
  return decode_png(png);
}

Result<void> LinuxShell::build_tray(std::string_view id, const DecodedImage& icon,
                                    const std::vector<MenuItemSpec>& items,
                                    TrayMenuHandler on_menu) {
  return run_on_main([&]() -> Result<void> {
    if (tray_) return make_error("the tray icon is already built");
    auto tray = Tray::build(id, context_.description.product_name, icon, items, std::move(on_menu));
    if (!tray) return Error{tray.error()};
    tray_ = std::move(*tray);
    return {};
  });
}

void LinuxShell::exit_app(int code) {
  // Queued behind what is already posted, so answers sent before the exit still go out.
  post_to_main([this, code] {
    if (exit_code_) return;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

Result<void> LinuxShell::restart_now() {
  std::vector<std::string> args = own_arguments();
  const std::filesystem::path exe = executable_path();
  if (args.empty()) args.push_back(exe.string());
  if (auto spawned = spawn_detached(exe.string(), args, false); !spawned) {
    return make_error("the program could not be started again: " + spawned.error());
  }
  exit_app(0);
  return {};
}

Result<void> LinuxShell::restart_app() {
  // A failed start leaves this process running rather than none at all.
  return restart_now();
}

void LinuxShell::run() {
  (void)executable_path();  // fix the path before anything can replace the installation
  g_shell = this;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, GINT_TO_POINTER(sig));

  if (hooks_.setup) {
    Result<void> set_up;
    try {
      set_up = hooks_.setup(self_);
    } catch (const std::exception& e) {
      set_up = make_error(e.what());
    }
    if (!set_up) {
      std::fprintf(stderr, "application setup failed: %s\n", set_up.error().c_str());
      end_process(1);
    }
  }
  // Work posted during setup (an exit among it) runs first inside the loop.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  end_process(exit_code_.value_or(0));
}

void LinuxShell::end_process(int code) {
  if (tray_) {
    tray_->remove_files();
    // The tray's answers (the reply to the menu click that quits, among them)
    // are written by GDBus's own thread: out before the process goes.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  // A paste may be running: the key it lent must not stay lent.
  give_back_lent_keys();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker, recorder and update threads may be inside a task; the process
  // ends around them rather than running exit handlers beside them. The web
  // processes end when their connection to this one closes.
  _exit(code);
}

}  // namespace tavrine::linux_shell
