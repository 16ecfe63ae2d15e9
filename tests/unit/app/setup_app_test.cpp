/*
 * Drives application start-up, the tray and the small page commands against a fake shell, and
 * checks the results in the windows, the config file, the debug log and the registered hotkeys. A
 * test makes a Fixture, stores a config or breaks something in the fake, runs setup() if it needs
 * a started application, and then reads the state back. Command tests skip setup() and go through
 * call(), which sends JSON arguments to the real router and returns its answer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "core/config.hpp"
#include "core/small_commands.hpp"
#include "core/tray.hpp"
#include "fakes/fake_hotkeys.hpp"
#include "fakes/fake_shell.hpp"
#include "pipeline/hotkey.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {
namespace {

using testing::make_fake_shell;
using testing::read_file;

// One fake application per test. The fake hotkeys go into the facilities before setup() can
// register anything, and the hotkey error is cleared because hotkey_status() takes no application:
// its state lies outside the fixture and would carry over from an earlier test.
struct Fixture {
  std::shared_ptr<testing::FakeShell> app = make_fake_shell();
  int update_threads = 0;
  std::shared_ptr<testing::FakeHotkeys> hotkeys = std::make_shared<testing::FakeHotkeys>();
  Fixture() {
    app->facilities().hotkeys = hotkeys;
    set_hotkey_error(std::nullopt);
  }
  // Writes a full default config with the edit applied, so a test states only what differs. It has
  // to run before setup(), which reads the file. A failed ASSERT here leaves store() but not the
  // calling test.
  void store(const std::function<void(Config&)>& edit) {
    Config c = default_config();
    edit(c);
    ASSERT_TRUE(write_config(app, c).ok());
  }
  std::string log() { return read_file(app->config_dir() / "debug.log"); }
  Result<void> setup() {
    // The callback only counts, so a test can see that set-up asked for the update thread without
    // one being started.
    return setup_app(app, [this](ShellHandle) { ++update_threads; });
  }
};

TEST(SetupApp, FirstStartWritesTheVersionAndShowsTheWindows) {
  Fixture f;
  ASSERT_TRUE(f.setup().ok());
  Config c = load_config(f.app);
  EXPECT_EQ(c.last_run_version, "0.1.39");
  Config want = default_config();
  want.last_run_version = "0.1.39";
  // Compares the whole text, so a change to another setting or to the formatting fails the test as
  // well.
  EXPECT_EQ(read_file(f.app->config_file()), serialize_config_pretty(want));

  auto hud = f.app->window("hud");
  EXPECT_TRUE(hud.visible);
  EXPECT_TRUE(hud.ignore_cursor);
  EXPECT_EQ(hud.position, (PhysicalPosition{750, 952}));
  auto mic = f.app->window("mic");
  EXPECT_TRUE(mic.visible);
  EXPECT_EQ(mic.position, (PhysicalPosition{1840, 960}));
  EXPECT_FALSE(f.app->window("settings").visible);
  EXPECT_FALSE(f.app->window("main").visible);
  EXPECT_EQ(f.hotkeys->registered(), std::vector<std::string>{"F9"});
  // nullopt means no hotkey error, in line with F9 being registered just above.
  EXPECT_EQ(hotkey_status(), std::nullopt);
  EXPECT_EQ(f.update_threads, 1);

  EXPECT_EQ(f.app->tray_id, "tray");
  // ASSERT and not EXPECT, since the loop below indexes three items.
  ASSERT_EQ(f.app->tray_items.size(), 3u);
  const std::tuple<const char*, const char*, bool> items[] = {
      {"status", "Tavrine — idle", false}, {"settings", "Settings…", true},
      {"quit", "Quit Tavrine", true}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.app->tray_items[i].id, std::get<0>(items[i]));
    EXPECT_EQ(f.app->tray_items[i].text, std::get<1>(items[i]));
    EXPECT_EQ(f.app->tray_items[i].enabled, std::get<2>(items[i]));
  }
}

TEST(SetupApp, UnchangedVersionWritesNothing) {
  Fixture f;
  // The stored version equals the one that the first-start test sees written, so set-up has
  // nothing to update.
  f.store([](Config& c) { c.last_run_version = "0.1.39"; });
  auto inode = [&] {
    struct stat st{};
    ::stat(f.app->config_file().c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();  // every write replaces the file, so a new inode shows it
  ASSERT_TRUE(f.setup().ok());
  EXPECT_EQ(inode(), before);
}

TEST(SetupApp, HotkeyMigrationAndFallback) {
  // stored and held are the inputs: the hotkey in the config and the keys another program has
  // taken. The rest is expected: the hotkey in the file afterwards, the registered keys, the
  // reported status and the log lines.
  struct Case {
    const char* name;
    std::string stored;
    std::set<std::string> held;
    std::string file_after;
    std::vector<std::string> registered;
    std::optional<std::string> status;
    std::vector<std::string> log_lines;
  };
  const std::string grabbed = " is already grabbed by another program";
  // The file takes F9 only when F9 could be registered: Super+K held alone ends as F9 with no
  // status, but with F9 held too the file keeps Super+K and the status names Super+K, not the
  // fallback. The legacy defaults are matched with their exact case, so "control+alt+space" is
  // kept and merely registered in its normal spelling.
  const Case cases[] = {
      {"legacy default", "Control+Alt+Space", {}, "F9", {"F9"}, std::nullopt,
       {"hotkey migrated to platform default F9 (U-014)"}},
      {"other legacy default", "Alt+Space", {}, "F9", {"F9"}, std::nullopt,
       {"hotkey migrated to platform default F9 (U-014)"}},
      {"legacy in another case stays", "control+alt+space", {}, "control+alt+space",
       {"Control+Alt+Space"}, std::nullopt, {}},
      {"F9 held elsewhere", "F9", {"F9"}, "F9", {}, "'F9' failed: the key F9" + grabbed,
       {"hotkey 'F9' failed (the key F9" + grabbed + "); falling back to F9"}},
      {"other fails, F9 works", "Super+K", {"Super+K"}, "F9", {"F9"}, std::nullopt,
       {"hotkey 'Super+K' failed (the key Super+K" + grabbed + "); falling back to F9"}},
      {"both fail", "Super+K", {"Super+K", "F9"}, "Super+K", {},
       "'Super+K' failed: the key Super+K" + grabbed,
       {"hotkey 'Super+K' failed (the key Super+K" + grabbed + "); falling back to F9"}},
      {"unparsable", "Alt+", {}, "F9", {"F9"}, std::nullopt,
       {"hotkey 'Alt+' failed (bad shortcut: no key (\"Alt+\")); falling back to F9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Set before setup(), because registration is tried there.
    f.hotkeys->held_elsewhere = c.held;
    f.store([&](Config& cfg) { cfg.hotkey = c.stored; });
    ASSERT_TRUE(f.setup().ok());
    EXPECT_EQ(load_config(f.app).hotkey, c.file_after);
    EXPECT_EQ(f.hotkeys->registered(), c.registered);
    EXPECT_EQ(hotkey_status(), c.status);
    const std::string log = f.log();
    // The leading space and the newline tie the match to the end of a log line, so text added
    // after the message fails the test.
    for (const auto& line : c.log_lines) EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << log;
    // Counting the lines catches extra messages that the search above would let pass; a case with
    // no log_lines needs an empty log.
    size_t lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_EQ(lines, c.log_lines.size()) << log;
  }
}

// A switched-off mic button stays hidden and is not even positioned, and a missing hud window does
// not make set-up fail.
TEST(SetupApp, WindowsThatAreOffOrMissing) {
  Fixture f;
  f.store([](Config& c) { c.mic_button = false; });
  {
    // The fake's window map is shared state guarded by mu, so the test takes the lock to change
    // it.
    std::lock_guard lock(f.app->mu);
    f.app->windows.erase("hud");
  }
  ASSERT_TRUE(f.setup().ok());
  auto mic = f.app->window("mic");
  EXPECT_FALSE(mic.visible);
  EXPECT_FALSE(mic.position.has_value());
}

TEST(SetupApp, TrayFailureFailsTheSetUp) {
  Fixture f;
  f.app->tray_fails_with = "failed to create tray icon";
  auto r = f.setup();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to create tray icon");
}

TEST(Tray, MenuActionsAndCloseBecomesHide) {
  Fixture f;
  ASSERT_TRUE(f.setup().ok());
  // Neither call may end the application: "status" is the disabled item, and "Quit" differs from
  // the id "quit" in case.
  f.app->tray_handler("status");
  f.app->tray_handler("Quit");
  EXPECT_FALSE(f.app->exit_code.has_value());
  f.app->tray_handler("settings");
  EXPECT_TRUE(f.app->window("settings").visible);
  EXPECT_TRUE(f.app->window("settings").focused);

  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  // Closing is prevented and the window hidden instead, so the settings item can show the same
  // window again. The Moved event below shows that other events are not held back.
  EXPECT_TRUE(f.app->send_window_event("settings", close).close_prevented);
  EXPECT_FALSE(f.app->window("settings").visible);
  WindowEvent moved;
  moved.kind = WindowEvent::Kind::Moved;
  EXPECT_FALSE(f.app->send_window_event("settings", moved).close_prevented);

  f.app->tray_handler("settings");  // shown again, and focused again
  EXPECT_TRUE(f.app->window("settings").visible);
  f.app->tray_handler("quit");
  EXPECT_EQ(f.app->exit_code, 0);
}

TEST(TrayDeathTest, UndecodableImageStops) {
  // The threadsafe style runs the test binary afresh for the child instead of going on in a bare
  // fork, which could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct BrokenImages : testing::FakeShell {
          // Only decoding is replaced, so the failure comes from the image step. The child must
          // exit with code 101 and name the tray image on its standard error.
          Result<DecodedImage> decode_image(std::span<const uint8_t>) override {
            return make_error("bad PNG");
          }
        };
        ShellHandle app = std::make_shared<BrokenImages>();
        (void)create_tray(app);
      },
      ::testing::ExitedWithCode(101), "tray template image");
}

TEST(Tray, TheTrayImageIsA65By44RgbaPng) {
  auto png = tray_template_png();
  // 33 bytes are the 8-byte PNG signature and the whole IHDR chunk: 4 for the length, 4 for the
  // type, 13 of data and 4 for the CRC. The data starts at 16, which puts the width there and the
  // height at 20.
  ASSERT_GT(png.size(), 33u);
  // PNG stores numbers with the high byte first: 00 00 00 41 at offset 16 reads as 0x41 = 65.
  auto be32 = [&](size_t i) {
    return uint32_t(png[i]) << 24 | uint32_t(png[i + 1]) << 16 | uint32_t(png[i + 2]) << 8 |
           png[i + 3];
  };
  EXPECT_EQ(be32(16), 65u);
  EXPECT_EQ(be32(20), 44u);
  EXPECT_EQ(png[24], 8);   // bit depth
  EXPECT_EQ(png[25], 6);   // RGBA
  EXPECT_EQ(png[28], 0);   // not interlaced
}

// --- the small commands through the router

Answer call(const ShellHandle& app, const std::string& name, const std::string& args) {
  // The answer must arrive before call() returns, since the callback writes to this local. A
  // command that does not answer in time gives the error "no answer", and an unknown name fails
  // the dispatch check.
  std::optional<Answer> got;
  PageCall c{name, Json::parse(args), [&](Answer a) { got = std::move(a); }};
  EXPECT_TRUE(dispatch_command(app, c)) << name;
  return got.value_or(make_error("no answer"));
}

TEST(SmallCommands, OpenersAndFixedAnswers) {
  Fixture f;
  // The space in the URL and the empty URL below both reach the opener unchanged: the command
  // neither encodes nor checks them.
  EXPECT_EQ(call(f.app, "open_url", R"({"url": "https://example.com/a?b=c d"})").value(), "null");
  EXPECT_EQ(call(f.app, "open_url", R"({"url": ""})").value(), "null");
  EXPECT_EQ(call(f.app, "open_mic_settings", "{}").value(), "null");
  EXPECT_EQ(call(f.app, "open_url", "{}").error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  // Three entries for four calls: the one without a url was refused before anything was opened.
  EXPECT_EQ(f.app->opener->opened(),
            (std::vector<std::string>{"https://example.com/a?b=c d", "", kMicPrivacySettings}));
  // These commands take no arguments, so an extra key or null in place of an object must not
  // change the answer.
  for (const char* args : {"{}", R"({"x": 1})", "null"}) {
    EXPECT_EQ(call(f.app, "ax_trusted", args).value(), "true");
    EXPECT_EQ(call(f.app, "prompt_ax_access", args).value(), "true");
    EXPECT_EQ(call(f.app, "open_ax_settings", args).value(), "null");
  }
}

TEST(SmallCommands, SaveMicPos) {
  Fixture f;
  EXPECT_EQ(call(f.app, "save_mic_pos", R"({"x": -1920, "y": 400})").value(), "null");
  EXPECT_EQ(load_config(f.app).mic_button_pos, std::make_pair(-1920, 400));
  const std::string before = read_file(f.app->config_file());
  // A fraction, a number above the 32-bit limit of 2147483647 and a missing x are each refused,
  // and the comparison after the loop shows that the file was not touched.
  for (const char* bad : {R"({"x": 10, "y": 2.5})", R"({"x": 3000000000, "y": 1})", R"({"y": 1})"}) {
    EXPECT_FALSE(call(f.app, "save_mic_pos", bad).ok()) << bad;
  }
  EXPECT_EQ(read_file(f.app->config_file()), before);
  EXPECT_FALSE(f.app->window("mic").position.has_value());  // storing never moves the window

  // A page's save of a record loaded earlier puts the older position back.
  const std::string stale = serialize_config_compact(load_config(f.app));
  // The last writer wins: the position becomes (5, 6), then the whole stale record brings back
  // (-1920, 400).
  EXPECT_EQ(call(f.app, "save_mic_pos", R"({"x": 5, "y": 6})").value(), "null");
  EXPECT_EQ(call(f.app, "save_config", R"({"config": )" + stale + "}").value(), "null");
  EXPECT_EQ(load_config(f.app).mic_button_pos, std::make_pair(-1920, 400));
}

TEST(SmallCommands, SetMicButton) {
  Fixture f;
  EXPECT_EQ(call(f.app, "set_mic_button", R"({"on": true})").value(), "null");
  EXPECT_TRUE(f.app->window("mic").visible);
  // The same place that set-up gives the window, though setup() has not run here.
  EXPECT_EQ(f.app->window("mic").position, (PhysicalPosition{1840, 960}));
  EXPECT_EQ(call(f.app, "set_mic_button", R"({"on": false})").value(), "null");
  EXPECT_FALSE(f.app->window("mic").visible);
  EXPECT_FALSE(load_config(f.app).mic_button);
  // The string "true" is not taken for a boolean.
  EXPECT_FALSE(call(f.app, "set_mic_button", R"({"on": "true"})").ok());

  // Without the window the setting is still written.
  {
    std::lock_guard lock(f.app->mu);
    f.app->windows.erase("mic");
  }
  EXPECT_EQ(call(f.app, "set_mic_button", R"({"on": true})").value(), "null");
  EXPECT_TRUE(load_config(f.app).mic_button);

  // A write that fails leaves the window alone.
  Fixture g;
  // A directory in the place of the config file makes the write fail with error 21, even for root,
  // which missing permissions would not.
  std::filesystem::create_directories(g.app->config_file());
  EXPECT_EQ(call(g.app, "set_mic_button", R"({"on": true})").error(),
            "Is a directory (os error 21)");
  EXPECT_FALSE(g.app->window("mic").visible);
}

}  // namespace
}  // namespace tavrine
