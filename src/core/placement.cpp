/*
 * Computes window positions in whole pixels from a monitor's work area and scale, then hands them
 * to the shell. The pure functions do the arithmetic; place_hud and place_mic_window pick the
 * monitor, and do nothing when their window does not exist. Lookups that yield no monitor end at
 * the primary one, and without that the window is not moved.
 */
#include "core/placement.hpp"

#include <cmath>

#include "core/config.hpp"
#include "core/debug_log.hpp"

namespace tavrine {

namespace {

constexpr double kHudWidth = 420.0;
constexpr double kHudHeight = 64.0;
constexpr double kButtonSize = 56.0;
constexpr double kMargin = 24.0;

// Position arithmetic wraps around like the signed 32-bit integers it is done in.
int32_t add(int32_t a, int32_t b) {
  // Signed overflow is undefined in C++, so the sum is taken unsigned, where it wraps, and
  // converted back.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t as_i32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

int32_t to_i32(double v) {
  // NaN compares false with both limits, so it is caught first; casting it or an out-of-range
  // double is undefined.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);  // truncates toward zero
}

PhysicalPosition hud_position(const MonitorInfo& m) {
  const int32_t w = to_i32(kHudWidth * m.scale);
  const int32_t h = to_i32(kHudHeight * m.scale);
  const int32_t margin = to_i32(kMargin * m.scale);
  // On a 1920 by 1040 work area at 0,0 with scale 1.5, w is 630, h 96 and margin 36, giving x 645
  // and y 908.
  const int32_t x = add(m.work_x, sub(as_i32(m.work_width), w) / 2);
  const int32_t y = sub(add(m.work_y, as_i32(m.work_height)), add(h, margin));
  return {x, y};
}

PhysicalPosition mic_default_position(const MonitorInfo& m) {
  const int32_t b = to_i32(kButtonSize * m.scale);
  const int32_t margin = to_i32(kMargin * m.scale);
  const int32_t x = sub(add(m.work_x, as_i32(m.work_width)), add(b, margin));
  const int32_t y = sub(add(m.work_y, as_i32(m.work_height)), add(b, margin));
  return {x, y};
}

void show_hud(const ShellHandle& app) {
  if (!app->window_exists("hud")) return;
  (void)app->show_window("hud");
}

void place_hud(const ShellHandle& app) {
  if (!app->window_exists("hud")) return;
  std::optional<MonitorInfo> monitor;
  if (auto cursor = app->cursor_position(); cursor) {
    if (auto at = app->monitor_at_point(*cursor); at && *at) monitor = **at;
  }
  if (!monitor) {
    log_debug(app, "hud position: cursor-monitor lookup failed — primary fallback (T-015)");
    auto primary = app->primary_monitor();
    if (!primary || !*primary) return;
    monitor = **primary;
  }
  (void)app->set_window_position("hud", hud_position(*monitor));
}

void place_mic_window(const ShellHandle& app) {
  if (!app->window_exists("mic")) return;
  if (auto saved = load_config(app).mic_button_pos) {
    const auto [x, y] = *saved;
    if (auto monitors = app->list_monitors(); monitors) {
      // Left and top edges count, right and bottom do not: with 1920-wide displays at x 0 and
      // 1920, a saved x of 1920 matches only the second.
      for (const auto& m : *monitors) {
        // Only the saved top-left corner has to lie on the display.
        if (m.x <= x && x < add(m.x, as_i32(m.width)) && m.y <= y &&
            y < add(m.y, as_i32(m.height))) {
          (void)app->set_window_position("mic", {x, y});
          return;
        }
      }
    }
  }
  auto primary = app->primary_monitor();
  if (!primary || !*primary) return;
  (void)app->set_window_position("mic", mic_default_position(**primary));
}

}  // namespace tavrine
