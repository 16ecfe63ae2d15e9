/*
 * Checks where the HUD and microphone windows land on simulated monitors. The arithmetic is tested
 * first on plain MonitorInfo values; then place_hud and place_mic_window run on a fake shell whose
 * monitors, cursor and primary index are the inputs. Results are read from the fake windows'
 * positions, and in places from the debug log or the count of monitor list calls.
 */
#include "core/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/config.hpp"
#include "fakes/fake_shell.hpp"

namespace tavrine {
namespace {

using testing::make_fake_shell;

// Without a work argument the work area equals the full monitor. The array holds int64_t so that
// negative origins and unsigned sizes fit in one type.
MonitorInfo monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale,
                    std::optional<std::array<int64_t, 4>> work = std::nullopt) {
  MonitorInfo m{x, y, w, h, x, y, w, h, scale};
  if (work) {
    m.work_x = int32_t((*work)[0]);
    m.work_y = int32_t((*work)[1]);
    m.work_width = uint32_t((*work)[2]);
    m.work_height = uint32_t((*work)[3]);
  }
  return m;
}

TEST(Placement, ToI32TruncatesAndSaturates) {
  // 1.15 has no exact binary form, so 420 * 1.15 falls just below 483 and truncates to 482.
  // Negative values are cut towards zero, -2.9 to -2. NaN and out-of-range inputs need explicit
  // handling, since a plain cast of them to int32_t is undefined.
  const std::pair<double, int32_t> cases[] = {
      {420.0 * 1.15, 482}, {64.0 * 1.15, 73}, {24.0 * 1.15, 27}, {56.0 * 1.1, 61},
      {24.0 * 1.1, 26},    {-2.9, -2},        {1e12, INT32_MAX}, {-1e12, INT32_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), INT32_MAX},
  };
  for (auto [in, out] : cases) EXPECT_EQ(to_i32(in), out) << in;
}

TEST(Placement, Arithmetic) {
  struct Case {
    const char* name;
    MonitorInfo m;
    PhysicalPosition hud, mic;
  };
  // At scale 1.0 the HUD is 420 x 64 and the microphone 56 square, both 24 above the bottom of the
  // work area. For 1080p that gives x = (1920 - 420) / 2 = 750 and y = 1040 - 64 - 24 = 952, and
  // for the microphone 1920 - 56 - 24 = 1840. Sizes and margin are scaled and truncated one by one
  // before the subtraction. "narrow" shows a negative offset: (400 - 420) / 2 + 50 = 40.
  const Case cases[] = {
      {"1080p", monitor(0, 0, 1920, 1080, 1.0, {{0, 0, 1920, 1040}}), {750, 952}, {1840, 960}},
      {"scale 1.5", monitor(0, 0, 2880, 1620, 1.5, {{0, 0, 2880, 1560}}), {1125, 1428},
       {2760, 1440}},
      // 482 x 73 with a 27 margin: the top edge 100 above the bottom.
      {"scale 1.15", monitor(0, 0, 2208, 1242, 1.15, {{0, 0, 2208, 1200}}), {863, 1100},
       {2208 - 64 - 27, 1200 - 64 - 27}},
      {"scale 1.1", monitor(0, 0, 2112, 1188, 1.1, {{0, 0, 2112, 1150}}), {825, 1150 - 70 - 26},
       {2112 - 87, 1150 - 87}},
      {"odd width", monitor(100, 0, 1919, 1080, 1.0, {{100, 0, 1919, 1040}}), {100 + 749, 952},
       {100 + 1919 - 80, 960}},
      {"narrow", monitor(0, 0, 400, 300, 1.0, {{50, 0, 400, 300}}), {40, 212}, {370, 220}},
      {"left of primary", monitor(-1920, 0, 1920, 1080, 1.0, {{-1920, 0, 1920, 1040}}),
       {-1170, 952}, {-80, 960}},
      // Sums past the 32-bit range wrap around instead of failing.
      {"wraps", monitor(INT32_MAX - 10, 0, 100, 100, 1.0, {{INT32_MAX - 10, 0, 100, 100}}),
       {int32_t(uint32_t(INT32_MAX - 10) + uint32_t(-160)), 12},
       {int32_t(uint32_t(INT32_MAX - 10) + 100u - 80u), 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hud_position(c.m), c.hud);
    EXPECT_EQ(mic_default_position(c.m), c.mic);
  }
}

TEST(Placement, HudFollowsTheCursorMonitorOrFallsBack) {
  auto app = make_fake_shell();
  app->monitors = {monitor(0, 0, 1920, 1080, 1.0, {{0, 0, 1920, 1040}}),
                   monitor(1920, 0, 2880, 1620, 1.5, {{1920, 0, 2880, 1560}})};
  // Inside the second monitor, which starts at x = 1920, so its scale of 1.5 and its origin both
  // enter the expected position.
  app->cursor = PhysicalPosition{2000, 100};
  place_hud(app);
  EXPECT_EQ(app->window("hud").position, (PhysicalPosition{1920 + 1125, 1428}));

  const auto log = app->config_dir() / "debug.log";
  struct Case {
    std::optional<PhysicalPosition> cursor;
    int primary;
    std::optional<PhysicalPosition> placed;
  };
  // primary is an index into monitors, with -1 for none. The second row expects 1920 + 1125 = 3045
  // from the monitor at index 1.
  const Case fallbacks[] = {
      {std::nullopt, 0, PhysicalPosition{750, 952}},            // cursor unavailable
      {PhysicalPosition{-5, -5}, 1, PhysicalPosition{3045, 1428}},  // cursor off every monitor
      {PhysicalPosition{-5, -5}, -1, std::nullopt},             // and no primary either
  };
  int expected_lines = 0;
  for (const auto& f : fallbacks) {
    {
      std::lock_guard lock(app->mu);
      app->cursor = f.cursor;
      app->primary = f.primary;
      // Cleared so that a position left by the previous round cannot pass for a new one.
      app->windows["hud"].position.reset();
    }
    place_hud(app);
    EXPECT_EQ(app->window("hud").position, f.placed);
    // The log grows across the rounds, and a fallback adds one line even when there is no primary
    // and nothing is placed. The successful placement above added none.
    ++expected_lines;
    const std::string text = testing::read_file(log);
    size_t n = 0;
    for (size_t p = 0; (p = text.find(" hud position: cursor-monitor lookup failed — primary "
                                      "fallback (T-015)\n", p)) != std::string::npos; ++p) {
      ++n;
    }
    EXPECT_EQ(n, size_t(expected_lines));
  }
}

TEST(Placement, MicUsesTheSavedPositionOnlyOnADisplay) {
  struct Case {
    const char* name;
    std::optional<std::pair<int32_t, int32_t>> saved;
    bool list_fails;
    PhysicalPosition placed;
    int list_calls;
  };
  // A monitor's far edges are exclusive: x = 1919 is still on the primary, 1920 is not. The full
  // monitor counts here and not the work area, as y = 1079 is accepted although the work area ends
  // at 1040. Without a saved position the list is not queried, and when the query fails the
  // default position is used.
  const Case cases[] = {
      {"none saved", std::nullopt, false, {1840, 960}, 0},
      {"on primary", std::make_pair(100, 200), false, {100, 200}, 1},
      {"left monitor", std::make_pair(-1900, 10), false, {-1900, 10}, 1},
      {"near the edge", std::make_pair(1919, 1079), false, {1919, 1079}, 1},
      {"x at the right edge of the last display", std::make_pair(1920, 10), false, {1840, 960}, 1},
      {"list fails", std::make_pair(100, 200), true, {1840, 960}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell per case starts the call counter at zero and keeps one case's saved position out
    // of the next.
    auto app = make_fake_shell();
    app->monitors = {monitor(0, 0, 1920, 1080, 1.0, {{0, 0, 1920, 1040}}),
                     monitor(-1920, 0, 1920, 1080, 1.0)};
    app->monitor_list_fails = c.list_fails;
    Config cfg = default_config();
    cfg.mic_button_pos = c.saved;
    ASSERT_TRUE(write_config(app, cfg).ok());
    place_mic_window(app);
    EXPECT_EQ(app->window("mic").position, c.placed);
    EXPECT_EQ(app->monitor_list_calls, c.list_calls);
  }
}

TEST(Placement, MissingWindowsOrPrimaryDoNothing) {
  auto app = make_fake_shell();
  app->windows.erase("hud");
  app->windows.erase("mic");
  place_hud(app);
  place_mic_window(app);
  show_hud(app);
  // A missing window is passed over without a log line, so the file is not even created.
  EXPECT_FALSE(std::filesystem::exists(app->config_dir() / "debug.log"));

  auto other = make_fake_shell();
  other->primary = -1;
  place_mic_window(other);
  // With no saved position and no primary there is nothing to compute from, and the position stays
  // unset instead of becoming 0, 0.
  EXPECT_FALSE(other->window("mic").position.has_value());
}

}  // namespace
}  // namespace tavrine
