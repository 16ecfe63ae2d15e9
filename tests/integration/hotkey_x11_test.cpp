// The X11 hotkey facility on a real X server (run on the test desktop of
// tests/harness/desktop.sh): keys pressed and released through XTest by xdotool.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) clash with GoogleTest's names: include it after.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "fakes/fake_shell.hpp"
#include "pipeline/hotkey.hpp"
#include "platform/accelerator.hpp"
#include "platform/keyboard.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/xtest_keyboard.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linux_shell::make_x11_hotkeys;

void xdotool(const std::string& args) {
  const std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The default main context run on a thread of its own: the event-loop thread.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] {
      {
        std::lock_guard lock(mu_);
        id_ = std::this_thread::get_id();
      }
      g_main_loop_run(loop_);
    });
    while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(1ms);
  }
  ~MainLoop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  GMainLoop* loop_;
  std::mutex mu_;
  std::thread::id id_;
  std::thread thread_;
};

struct Seen {
  ShortcutState state;
  Clock::time_point at;
  std::thread::id thread;
};

class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](ShortcutState s) {
      std::lock_guard lock(mu_);
      seen_.push_back({s, Clock::now(), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// How many of these grabs of the key another client is refused.
int refused_grabs(KeySym sym, std::initializer_list<unsigned> mods) {
  Display* other = XOpenDisplay(nullptr);
  if (!other) return -1;
  static int errors;
  errors = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) ++errors;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(other, sym);
  for (unsigned m : mods) {
    XGrabKey(other, code, m, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return errors;
}

// How many of these grabs of the key code another client is refused.
int refused_code_grabs(KeyCode code, unsigned mods) {
  Display* other = XOpenDisplay(nullptr);
  if (!other) return -1;
  static int errors;
  errors = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) ++errors;
    return 0;
  });
  XGrabKey(other, code, mods, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XUngrabKey(other, code, mods, DefaultRootWindow(other));
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return errors;
}

// The keyboard as another program (setxkbmap) leaves it; read on a connection
// of its own, so no cached keymap lags behind.
struct Keyboard {
  Display* dpy = XOpenDisplay(nullptr);
  ~Keyboard() {
    if (dpy) XCloseDisplay(dpy);
  }
  KeyCode at(const char* place) { return linux_shell::key_code_at(dpy, place); }
  KeyCode typing(KeySym sym) { return XKeysymToKeycode(dpy, sym); }
  // Holds the modifiers' keys, then taps the key, then lets go in reverse order.
  void chord(std::vector<KeySym> mods, KeyCode key, std::chrono::milliseconds hold = 150ms) {
    std::vector<KeyCode> codes;
    for (KeySym m : mods) codes.push_back(typing(m));
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(hold);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    }
    XSync(dpy, False);
  }
};

void setxkbmap(const std::string& args) {
  const std::string cmd = "setxkbmap " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The US layout again however a test ends.
struct UsLayoutAfter {
  ~UsLayoutAfter() { (void)std::system("setxkbmap us"); }
};

const std::initializer_list<unsigned> kLockVariants = {0u, unsigned(LockMask), unsigned(Mod2Mask),
                                                       unsigned(LockMask | Mod2Mask)};

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: run this test through "
                                        "tests/harness/desktop.sh (ctest -L integration)";
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0)
        << "xdotool is missing (Debian package xdotool, listed in scripts/test-packages.txt)";
    auto made = make_x11_hotkeys(paste);
    ASSERT_TRUE(made.ok()) << made.error();
    hotkeys = *made;
  }
  void TearDown() override { hotkeys.reset(); }

  // Shared with a keyboard, as the program's facilities share it.
  std::shared_ptr<PasteCoordinator> paste = std::make_shared<PasteCoordinator>();

  Shortcut parse(const std::string& text) {
    auto s = hotkeys->parse_shortcut(text);
    EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error());
    return s.ok() ? *s : Shortcut{};
  }

  MainLoop loop;
  std::shared_ptr<HotkeyFacility> hotkeys;
};

TEST_F(X11Hotkey, OnePressOnTheLoopThreadThenOneReleaseSoonAfterKeyUp) {
  Recorder rec;
  const Shortcut f9 = parse("F9");
  ASSERT_TRUE(hotkeys->register_shortcut(f9, rec.handler()).ok());

  xdotool("keydown F9");
  ASSERT_TRUE(rec.wait_for(1)) << "no press arrived";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.seen().size(), 1u) << "a release arrived while the key was down";
  const auto before_up = Clock::now();
  xdotool("keyup F9");
  ASSERT_TRUE(rec.wait_for(2)) << "no release arrived";
  std::this_thread::sleep_for(400ms);

  const auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
  EXPECT_EQ(seen[0].thread, loop.id());
  EXPECT_EQ(seen[1].state, ShortcutState::Released);
  EXPECT_NE(seen[1].thread, loop.id());
  const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(seen[1].at - before_up);
  EXPECT_GE(lag.count(), 0);
  // The poll runs every 50 ms; the bound is loose because a loaded test machine
  // stretches it, and it only has to tell the poll from no poll at all.
  EXPECT_LE(lag.count(), 2000) << "the release came " << lag.count()
                               << " ms after the key-up began";
  EXPECT_TRUE(hotkeys->unregister_shortcut(f9).ok());
}

TEST_F(X11Hotkey, AutoRepeatGivesNeitherPressesNorReleases) {
  {
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_TRUE(probe);
    XKeyboardState kb{};
    XGetKeyboardControl(probe, &kb);
    XCloseDisplay(probe);
    ASSERT_EQ(kb.global_auto_repeat, AutoRepeatModeOn)
        << "auto-repeat is off: this test proves nothing";
  }
  Recorder rec;
  const Shortcut f9 = parse("F9");
  ASSERT_TRUE(hotkeys->register_shortcut(f9, rec.handler()).ok());
  xdotool("keydown F9");
  std::this_thread::sleep_for(1500ms);  // well past the repeat delay
  xdotool("keyup F9");
  ASSERT_TRUE(rec.wait_for(2));
  std::this_thread::sleep_for(400ms);
  const auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
  EXPECT_EQ(seen[1].state, ShortcutState::Released);
}

// A busy event loop: the press was handled, then the loop is held while the
// key repeats and is let go. The repeats it drains afterwards are no new
// press, and no release is handed out before its press.
TEST_F(X11Hotkey, RepeatsDrainedAfterTheReleaseStartNothing) {
  Recorder rec;
  const Shortcut f9 = parse("F9");
  ASSERT_TRUE(hotkeys->register_shortcut(f9, rec.handler()).ok());
  xdotool("keydown F9");
  ASSERT_TRUE(rec.wait_for(1)) << "no press arrived";
  g_idle_add(
      [](gpointer) -> gboolean {
        std::this_thread::sleep_for(2500ms);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  std::this_thread::sleep_for(1500ms);  // past the repeat delay, the loop held
  xdotool("keyup F9");
  ASSERT_TRUE(rec.wait_for(2)) << "no release arrived";
  std::this_thread::sleep_for(2500ms);  // the loop drains what queued meanwhile
  const auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u) << "a repeat drained late started another press";
  EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
  EXPECT_EQ(seen[1].state, ShortcutState::Released);

  // A press whose handling takes long still comes before its release.
  Recorder slow;
  const Shortcut f8 = parse("F8");
  std::atomic<int> order{0};
  std::atomic<int> press_at{0}, release_at{0};
  ASSERT_TRUE(hotkeys
                  ->register_shortcut(f8,
                                      [&](ShortcutState state) {
                                        if (state == ShortcutState::Pressed) {
                                          std::this_thread::sleep_for(600ms);
                                          press_at = ++order;
                                        } else {
                                          release_at = ++order;
                                        }
                                      })
                  .ok());
  xdotool("key F8");
  for (int i = 0; i < 100 && release_at == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(press_at.load(), 1);
  EXPECT_EQ(release_at.load(), 2);
  EXPECT_TRUE(hotkeys->unregister_shortcut(f8).ok());
  EXPECT_TRUE(hotkeys->unregister_shortcut(f9).ok());
}

// Every lock-modifier variant is grabbed, and the modifiers must match.
TEST_F(X11Hotkey, ModifiersMatchWhateverTheLocks) {
  Recorder rec;
  const Shortcut combo = parse("Control+Shift+F7");
  ASSERT_TRUE(hotkeys->register_shortcut(combo, rec.handler()).ok());

  xdotool("key F7 shift+F7 ctrl+F7");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rec.seen().empty()) << "a press without all the modifiers counted";

  struct Locks {
    const char* name;
    const char* toggle;
  };
  for (const Locks& l :
       {Locks{"no lock", ""}, Locks{"Num Lock", "Num_Lock"}, Locks{"Caps Lock", "Caps_Lock"}}) {
    SCOPED_TRACE(l.name);
    const size_t before = rec.seen().size();
    if (*l.toggle) xdotool(std::string("key ") + l.toggle);
    xdotool("keydown ctrl+shift+F7");
    std::this_thread::sleep_for(150ms);
    xdotool("keyup ctrl+shift+F7");
    EXPECT_TRUE(rec.wait_for(before + 2));
    if (*l.toggle) xdotool(std::string("key ") + l.toggle);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.seen().size(), 6u);
  EXPECT_TRUE(hotkeys->unregister_shortcut(combo).ok());
}

TEST_F(X11Hotkey, AKeyAnotherProgramHoldsIsARegistrationFailure) {
  // The process's handler (GDK's, in the program) is neither swapped nor
  // called for the facility's own errors.
  static int handled = 0;
  XErrorHandler ours = [](Display*, XErrorEvent*) {
    ++handled;
    return 0;
  };
  XErrorHandler before = XSetErrorHandler(ours);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const KeyCode f10 = XKeysymToKeycode(other, XK_F10);
  XGrabKey(other, f10, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  Recorder rec;
  auto r = hotkeys->register_shortcut(parse("F10"), rec.handler());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the key F10 is already grabbed by another program");
  EXPECT_EQ(handled, 0) << "the facility's error reached the process's handler";
  // GDK pushes and pops a handler of its own on the main thread; refused grabs
  // meanwhile must leave the process's handler as it was.
  {
    std::atomic<bool> stop{false};
    std::thread gdk([&] {
      while (!stop) {
        XErrorHandler pushed = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSetErrorHandler(pushed);
      }
    });
    for (int i = 0; i < 300; ++i) (void)hotkeys->register_shortcut(parse("F10"), rec.handler());
    stop = true;
    gdk.join();
  }
  EXPECT_EQ(XSetErrorHandler(before), ours) << "the process's error handler was swapped";
  // Nothing of the refused grab stays behind, and the facility goes on working.
  EXPECT_EQ(refused_grabs(XK_F10,
                          {unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}),
            0)
      << "a lock variant of the refused grab was kept";
  EXPECT_EQ(refused_grabs(XK_F10, {0u}), 1) << "the other program's grab is gone";
  xdotool("key F10");
  ASSERT_TRUE(hotkeys->register_shortcut(parse("F11"), rec.handler()).ok());
  XCloseDisplay(other);
  ASSERT_TRUE(hotkeys->register_shortcut(parse("F10"), rec.handler()).ok());
  xdotool("key F10");
  ASSERT_TRUE(rec.wait_for(2));
  EXPECT_EQ(rec.seen()[0].state, ShortcutState::Pressed);
}

TEST_F(X11Hotkey, UnregisteredKeysAreSilentAndFreeForOthers) {
  Recorder rec;
  const Shortcut f8 = parse("F8");
  ASSERT_TRUE(hotkeys->register_shortcut(f8, rec.handler()).ok());
  ASSERT_TRUE(hotkeys->unregister_shortcut(f8).ok());
  xdotool("keydown F8");
  std::this_thread::sleep_for(200ms);
  xdotool("keyup F8");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rec.seen().empty());
  EXPECT_FALSE(hotkeys->unregister_shortcut(f8).ok());

  // Another client can now grab every lock variant: none of ours was left.
  EXPECT_EQ(refused_grabs(XK_F8, kLockVariants), 0);
}

// A paste holds Control down for a moment: a press of the hotkey then carries
// Control, and the grab of the key alone would let it through to the focused
// window, losing the dictation. While the paste's Control is down the press is
// the facility's; once it is up, Control with the key is everybody's again.
TEST_F(X11Hotkey, APressWhileAPastesControlIsDownIsTheHotkeys) {
  Recorder rec;
  const Shortcut f9 = parse("F9");
  ASSERT_TRUE(hotkeys->register_shortcut(f9, rec.handler()).ok());
  auto keyboard = linux_shell::make_xtest_keyboard(paste);
  ASSERT_TRUE(keyboard.ok()) << keyboard.error();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto session = (*keyboard)->open();
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE((*session)->key(kVkControl, KeyAction::Press).ok());
    xdotool("keydown F9");
    EXPECT_TRUE(rec.wait_for(2 * round + 1)) << "the press went past the hotkey";
    ASSERT_TRUE((*session)->key(kVkControl, KeyAction::Release).ok());
    xdotool("keyup F9");
    EXPECT_TRUE(rec.wait_for(2 * round + 2)) << "no release arrived";
  }
  EXPECT_EQ(refused_grabs(XK_F9, {unsigned(ControlMask), unsigned(ControlMask | LockMask),
                                  unsigned(ControlMask | Mod2Mask),
                                  unsigned(ControlMask | LockMask | Mod2Mask)}),
            0)
      << "Control with the key stayed grabbed after the paste";
  xdotool("key ctrl+F9");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.seen().size(), 4u) << "Control with the key counted without a paste";
  EXPECT_TRUE(hotkeys->unregister_shortcut(f9).ok());
}

// Registering a shortcut again while registered (a change of letter case) keeps
// one grab: the newest handler hears it, and one unregister leaves it working.
TEST_F(X11Hotkey, ARegistrationAgainStacks) {
  Recorder first, second;
  ASSERT_TRUE(hotkeys->register_shortcut(parse("f6"), first.handler()).ok());
  ASSERT_TRUE(hotkeys->register_shortcut(parse("F6"), second.handler()).ok());
  ASSERT_TRUE(hotkeys->unregister_shortcut(parse("F6")).ok());
  xdotool("key F6");
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_TRUE(first.seen().empty());
  ASSERT_TRUE(hotkeys->unregister_shortcut(parse("F6")).ok());
  xdotool("key F6");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.seen().size(), 2u);
}

// The hotkey command on the real server: whatever happens to config.json,
// exactly one key is grabbed, the one the command answered for.
TEST_F(X11Hotkey, AChangeOfTheHotkeyLeavesExactlyOneKeyGrabbed) {
  auto app = testing::make_fake_shell();
  app->facilities().hotkeys = hotkeys;
  Config c = default_config();
  c.hotkey = "F9";
  ASSERT_TRUE(write_config(app, c).ok());
  ASSERT_TRUE(register_hotkey(app, "F9").ok());
  const auto grabbed = [] {
    return std::vector<int>{refused_grabs(XK_F9, {0u}), refused_grabs(XK_F10, {0u}),
                            refused_grabs(XK_F11, {0u})};
  };

  // A write that fails: the old key stays, the new one is free for others.
  std::filesystem::remove(app->config_file());
  std::filesystem::create_directory(app->config_file());
  ASSERT_FALSE(set_hotkey(app, "F10").ok());
  EXPECT_EQ(grabbed(), (std::vector<int>{1, 0, 0})) << "F9, F10, F11 grabbed after a failed write";

  // A hand-edited file that names another key: the key held goes all the same.
  std::filesystem::remove(app->config_file());
  c.hotkey = "F11";
  ASSERT_TRUE(write_config(app, c).ok());
  ASSERT_TRUE(set_hotkey(app, "F10").ok());
  EXPECT_EQ(grabbed(), (std::vector<int>{0, 1, 0})) << "F9, F10, F11 grabbed after a hand edit";

  // The paste's own keys are refused, and F10 stays.
  EXPECT_EQ(set_hotkey(app, "Control+V").error(), kPasteChordRefused);
  EXPECT_EQ(grabbed(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(refused_grabs(XK_v, {unsigned(ControlMask)}), 0) << "Control+V was grabbed";
  ASSERT_TRUE(hotkeys->unregister_shortcut(parse("F10")).ok());
}

// A letter or digit names the key at its place on a US keyboard, as the
// settings page records it: on every layout, with or without Latin letters,
// and in any group, that key is the hotkey and the key typing the letter is not.
TEST_F(X11Hotkey, LettersAndDigitsAreTheKeyAtTheirPlaceOnEveryLayout) {
  UsLayoutAfter restore;
  struct Case {
    const char* layout;  // setxkbmap's arguments
    int group;           // the group locked before the press
    const char* accelerator;
    const char* place;
    const char* other;  // a place that must not start it, or nothing
  };
  const Case cases[] = {
      {"ru", 0, "Control+Shift+D", "AC03", nullptr},
      {"il", 0, "Control+Shift+D", "AC03", nullptr},
      {"ara", 0, "Control+Shift+D", "AC03", nullptr},
      {"gr", 0, "Control+Shift+D", "AC03", nullptr},
      // AZERTY: the key that types "a" is at Q's place, "q" at A's.
      {"fr", 0, "Control+Shift+Q", "AD01", "AC01"},
      {"fr", 0, "Control+Alt+1", "AE01", nullptr},
      // QWERTZ: the key that types "y" is at Z's place.
      {"de", 0, "Control+Shift+Z", "AB01", "AD06"},
      {"us -variant dvorak", 0, "Control+Shift+D", "AC03", "AB09"},
      {"-layout us,ru", 1, "Control+Shift+D", "AC03", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.accelerator);
    setxkbmap(c.layout);
    Keyboard kb;
    if (c.group) {
      ASSERT_TRUE(XkbLockGroup(kb.dpy, XkbUseCoreKbd, c.group));
      XSync(kb.dpy, False);
    }
    const Shortcut shortcut = parse(c.accelerator);
    Recorder rec;
    auto registered = hotkeys->register_shortcut(shortcut, rec.handler());
    ASSERT_TRUE(registered.ok()) << registered.error();
    std::vector<KeySym> mods = {XK_Control_L};
    if (shortcut.modifiers & kModShift) mods.push_back(XK_Shift_L);
    if (shortcut.modifiers & kModAlt) mods.push_back(XK_Alt_L);
    if (c.other) {
      kb.chord(mods, kb.at(c.other));
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(rec.seen().empty()) << "the key at " << c.other << " started it";
    }
    kb.chord(mods, kb.at(c.place));
    EXPECT_TRUE(rec.wait_for(2)) << "the key at " << c.place << " did not start it";
    EXPECT_TRUE(hotkeys->unregister_shortcut(shortcut).ok());
    if (c.group) XkbLockGroup(kb.dpy, XkbUseCoreKbd, 0);
    XSync(kb.dpy, False);
  }
}

// A key named by its symbol follows it when a new keymap moves it, without a
// new registration.
TEST_F(X11Hotkey, TheGrabsFollowANewKeymap) {
  UsLayoutAfter restore;
  setxkbmap("us");
  const Shortcut slash = parse("Control+/");
  Recorder rec;
  ASSERT_TRUE(hotkeys->register_shortcut(slash, rec.handler()).ok());
  setxkbmap("us -variant dvorak");
  Keyboard kb;
  const KeyCode moved = kb.typing(XK_slash);
  ASSERT_NE(moved, kb.at("AB10")) << "dvorak left / where it was";
  // The facility sees the new keymap on its loop: wait until its grab is there.
  const auto deadline = Clock::now() + 10s;
  while (refused_code_grabs(moved, ControlMask) == 0) {
    ASSERT_LT(Clock::now(), deadline) << "the grab did not follow the keymap";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(refused_code_grabs(kb.at("AB10"), ControlMask), 0) << "the old key stayed grabbed";
  kb.chord({XK_Control_L}, moved);
  EXPECT_TRUE(rec.wait_for(2)) << "the key that types / now did not start it";
  EXPECT_TRUE(hotkeys->unregister_shortcut(slash).ok());
}

// A release still owed when the facility goes away is simply not delivered;
// the facility leaves no thread and no descriptor behind.
TEST(X11HotkeyLifetime, DestructionLeavesNoThreadOrDescriptor) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "DISPLAY is not set: run through tests/harness/desktop.sh";
  XInitThreads();
  g_main_context_default();  // its wake-up descriptor lives for the process
  for (int round = 0; round < 2; ++round) {
    const size_t threads = count_entries("/proc/self/task");
    const size_t fds = count_entries("/proc/self/fd");
    {
      MainLoop loop;
      Recorder rec;  // outlives the facility: the poll may still hand out the release
      auto made = make_x11_hotkeys(std::make_shared<PasteCoordinator>());
      ASSERT_TRUE(made.ok()) << made.error();
      auto hotkeys = std::move(*made);  // the only owner, so the reset below ends it
      ASSERT_TRUE(hotkeys->register_shortcut(*parse_accelerator("F5"), rec.handler()).ok());
      xdotool("keydown F5");
      ASSERT_TRUE(rec.wait_for(1));
      hotkeys.reset();  // while the key is down and the poll is running
      xdotool("keyup F5");
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  }
}

}  // namespace
}  // namespace tavrine
