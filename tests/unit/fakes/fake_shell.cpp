/*
 * Implements the recording shell, its temporary folder and small file helpers. Window calls look a
 * label up in a map and change the stored FakeWindow, monitor queries answer from a list the test
 * can edit, and tray, event and process calls only store what they were given. Shell state is read
 * and written under mu, while window event handlers run outside it.
 */
#include "fakes/fake_shell.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/folders.hpp"

namespace tavrine::testing {

TempDir::TempDir() {
  std::string tmpl = (temp_dir() / "tavrine-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string's own buffer, so tmpl holds the real folder name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload is used so that a folder that cannot be removed does not throw out of
  // the destructor.
  std::filesystem::remove_all(path_, ec);
}

Result<void> FakeOpener::open(const std::string& target) {
  std::lock_guard lock(mu_);
  opened_.push_back(target);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

FakeShell::FakeShell() {
  for (const char* label : {"main", "hud", "settings", "mic"}) windows[label] = {};
  monitors.push_back(MonitorInfo{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0});
  resource_dir = root.path() / "resources";
  // Shares the opener the test sees, so what the code under test opens shows up in
  // opener->opened().
  facilities_.opener = opener;
}

Result<std::filesystem::path> FakeShell::app_config_dir() {
  // Only this query fails when the switch is off; config_dir() still gives the path to the test.
  if (!config_dir_resolves) return make_error("neither XDG_CONFIG_HOME nor HOME is set");
  return config_dir();
}

std::filesystem::path FakeShell::resolve_resource(std::string_view relative) {
  return resource_dir / relative;
}

namespace {
Error no_window(std::string_view label) {
  return make_error("window not found: " + std::string(label));
}
}  // namespace

bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lock(mu);
  return windows.find(label) != windows.end();
}

// Expands to a whole function body, with the lock, the unknown label error and the final return,
// so nothing can follow it. The body argument must have no comma outside parentheses, or the
// preprocessor splits it in two.
#define FAKE_WINDOW_OP(label, body)               \
  std::lock_guard lock(mu);                       \
  auto it = windows.find(label);                  \
  if (it == windows.end()) return no_window(label); \
  auto& w = it->second;                           \
  body;                                           \
  return {};

Result<void> FakeShell::show_window(std::string_view label) {
  FAKE_WINDOW_OP(label, { w.visible = true; ++w.show_calls; })
}
Result<void> FakeShell::hide_window(std::string_view label) {
  FAKE_WINDOW_OP(label, { w.visible = false; w.focused = false; })
}
Result<void> FakeShell::focus_window(std::string_view label) {
  FAKE_WINDOW_OP(label, { w.focused = true; })
}
Result<void> FakeShell::set_window_position(std::string_view label, PhysicalPosition pos) {
  FAKE_WINDOW_OP(label, { w.position = pos; })
}
Result<void> FakeShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  FAKE_WINDOW_OP(label, { w.ignore_cursor = ignore; })
}
#undef FAKE_WINDOW_OP

void FakeShell::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lock(mu);
  auto it = windows.find(label);
  // An unknown label is ignored, as this call has no result to report it with.
  if (it != windows.end()) it->second.handlers.push_back(std::move(handler));
}

WindowEvent FakeShell::send_window_event(const std::string& label, WindowEvent ev) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mu);
    handlers = windows.at(label).handlers;
  }
  // Works on a copy of the list with mu released, because a handler may well call hide_window or
  // another method that locks mu. The same ev goes to each handler in order of registration.
  for (auto& h : handlers) h(ev);
  return ev;
}

FakeWindow FakeShell::window(const std::string& label) {
  std::lock_guard lock(mu);
  return windows.at(label);
}

Result<PhysicalPosition> FakeShell::cursor_position() {
  std::lock_guard lock(mu);
  if (!cursor) return make_error("cursor position unavailable");
  return *cursor;
}

Result<std::optional<MonitorInfo>> FakeShell::monitor_at_point(PhysicalPosition p) {
  std::lock_guard lock(mu);
  for (const auto& m : monitors) {
    // The left and top edges belong to a monitor, the right and bottom ones do not: on one at x 0
    // with width 1920, 1919 is inside and 1920 outside. The sums are made in 64 bits so that a
    // large origin plus width cannot overflow.
    if (p.x >= m.x && p.y >= m.y && int64_t(p.x) < int64_t(m.x) + m.width &&
        int64_t(p.y) < int64_t(m.y) + m.height) {
      return std::optional<MonitorInfo>(m);
    }
  }
  return std::optional<MonitorInfo>();
}

Result<std::optional<MonitorInfo>> FakeShell::primary_monitor() {
  std::lock_guard lock(mu);
  if (primary_fails) return make_error("primary monitor query failed");
  // An index outside the list is a successful answer of no monitor, unlike primary_fails, which is
  // an error.
  if (primary < 0 || primary >= static_cast<int>(monitors.size())) {
    return std::optional<MonitorInfo>();
  }
  return std::optional<MonitorInfo>(monitors[primary]);
}

Result<std::vector<MonitorInfo>> FakeShell::list_monitors() {
  std::lock_guard lock(mu);
  // Counted before the failure check, so failed queries are included.
  ++monitor_list_calls;
  if (monitor_list_fails) return make_error("monitor list failed");
  return monitors;
}

void FakeShell::emit_event(std::string_view event, const Json& payload) {
  std::lock_guard lock(mu);
  emitted.push_back({std::string(event), payload});
}

std::vector<EmittedEvent> FakeShell::events() {
  std::lock_guard lock(mu);
  return emitted;
}

Result<DecodedImage> FakeShell::decode_image(std::span<const uint8_t> png) {
  // Enough of PNG for a test double: the signature and the IHDR size.
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type, then 4 each for width
  // and height, which is why the big-endian reads below start at 16 and 20.
  if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin())) {
    return make_error("image is not a PNG");
  }
  auto be32 = [&](size_t i) {
    return uint32_t(png[i]) << 24 | uint32_t(png[i + 1]) << 16 | uint32_t(png[i + 2]) << 8 |
           uint32_t(png[i + 3]);
  };
  DecodedImage img;
  img.width = be32(16);
  img.height = be32(20);
  // The pixels are not decoded: a 32 by 32 image gives 4096 zero bytes, right in size only.
  img.rgba.assign(size_t(img.width) * img.height * 4, 0);
  return img;
}

Result<void> FakeShell::build_tray(std::string_view id, const DecodedImage&,
                                   const std::vector<MenuItemSpec>& items,
                                   TrayMenuHandler on_menu) {
  std::lock_guard lock(mu);
  // A refused build leaves the id, items and handler of an earlier tray in place.
  if (tray_fails_with) return make_error(*tray_fails_with);
  tray_id = id;
  tray_items = items;
  tray_handler = std::move(on_menu);
  return {};
}

void FakeShell::exit_app(int code) {
  std::lock_guard lock(mu);
  exit_code = code;
}

Result<void> FakeShell::restart_app() {
  std::lock_guard lock(mu);
  if (restart_fails_with) return make_error(*restart_fails_with);
  ++restarts;
  return {};
}

std::shared_ptr<FakeShell> make_fake_shell() { return std::make_shared<FakeShell>(); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // Makes the missing parents first, since the settings folder does not exist in a fresh shell.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace tavrine::testing
