// The paste on a real X server (run on the test desktop of tests/harness/desktop.sh):
// the GTK clipboard and the XTest keyboard paste into a window of another program
// that has the keyboard focus (a GTK text view, and a Chromium text area), on the
// default layout, on layouts without "v" and on a keymap that lacks a V position.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) clash with GoogleTest's names: include it after.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.hpp"
#include "pipeline/paste.hpp"
#include "platform/clipboard.hpp"
#include "platform/hotkey.hpp"
#include "platform/keyboard.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/xtest_keyboard.hpp"

extern char** environ;

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using linux_shell::make_gtk_clipboard;
using linux_shell::make_xtest_keyboard;
using linux_shell::run_on_main;

// --- the event-loop thread: GTK initialised and run on a thread of its own, so
// that the test's own thread plays a worker of the async runtime.

class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([&started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      linux_shell::adopt_main_thread();
      started.set_value(true);
      gtk_main();
    });
    ok_ = ready.get();
  }
  ~GtkLoop() {
    if (ok_) linux_shell::post_to_main([] { gtk_main_quit(); });
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  bool ok_ = false;
};

// Started before the first test and stopped after the last, while the queue
// that carries work to the loop still exists.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { loop_ = std::make_unique<GtkLoop>(); }
  void TearDown() override { loop_.reset(); }
  static bool ok() { return loop_ && loop_->ok(); }

 private:
  static inline std::unique_ptr<GtkLoop> loop_;
};
[[maybe_unused]] auto* const g_gtk_environment =
    ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

std::string hex(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Runs a command and gives its standard output.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// --- the server's key mapping and key state, seen by a client of the test's own

std::vector<KeySym> keyboard_mapping() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  std::vector<KeySym> all;
  if (KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per)) {
    all.assign(syms, syms + static_cast<size_t>(max - min + 1) * per);
    XFree(syms);
  }
  XCloseDisplay(dpy);
  return all;
}

// The whole XKB keyboard description, as xkbcomp writes it out.
std::string keyboard_description() { return output_of("xkbcomp -w0 \"$DISPLAY\" - 2>/dev/null"); }

bool layout_has(KeySym sym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool found = XKeysymToKeycode(dpy, sym) != 0;
  XCloseDisplay(dpy);
  return found;
}

bool key_down(KeySym sym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XCloseDisplay(dpy);
  return code && (keys[code / 8] & (1 << (code % 8)));
}

// Gives the keyboard focus to the root window: no program takes the keys.
void focus_nothing() {
  if (Display* dpy = XOpenDisplay(nullptr)) {
    XSetInputFocus(dpy, DefaultRootWindow(dpy), RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
}

// The Arabic layout with its V position renamed, as on a keyboard description
// that names no such key: only a spare code can carry v there.
void load_keymap_without_v_position() {
  ASSERT_EQ(std::system("setxkbmap ara"), 0);
  ASSERT_EQ(std::system("xkbcomp -w0 \"$DISPLAY\" - | sed 's/<AB04>/<VX04>/g' | "
                        "xkbcomp -w0 - \"$DISPLAY\""),
            0);
  ASSERT_EQ(std::system("xkbcomp -w0 \"$DISPLAY\" - | grep -q '<AB04>'"), 256)
      << "the keymap still names a V position";
}

// --- the program pasted into

class Target {
 public:
  explicit Target(const char* option = nullptr) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>(TAVRINE_PASTE_TARGET), const_cast<char*>(option), nullptr};
    if (posix_spawn(&pid_, TAVRINE_PASTE_TARGET, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }

  ~Target() {
    if (in_) fclose(in_);  // end of input: the target quits
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    reader_.join();
  }

  bool started() const { return pid_ > 0 && in_; }

  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (size_t i = seen_from_; i < lines_.size(); ++i) {
        if (lines_[i] == line) {
          seen_from_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

  // The view's text (hex) as last reported; empty before any report.
  std::string last_text() {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->rfind("text ", 0) == 0) return it->substr(5);
    }
    return "";
  }

  bool clear() {
    if (last_text().empty()) return true;
    std::fputs("clear\n", in_);
    std::fflush(in_);
    return wait_line("text ");
  }

  bool wait_for_text(const std::string& text) { return wait_line("text " + hex(text)); }

  // Keeps the target from reading its events for a while, from now on.
  bool stall(int ms) {
    std::fprintf(in_, "stall %d\n", ms);
    std::fflush(in_);
    return wait_line("stalling");
  }

 private:
  void read_lines(int fd) {
    FILE* out = fdopen(fd, "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, out)) > 0) {
      std::string s(line, static_cast<size_t>(n));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(s));
      cv_.notify_all();
    }
    free(line);
    fclose(out);
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t seen_from_ = 0;
};

// --- Chromium with a focused text area. The page shows each paste in its title
// as "tvr text HEX #N" and empties the area again, so what arrived is read back
// without touching the keyboard.

constexpr const char* kChromium = "/usr/bin/chromium";

constexpr const char* kChromiumPage = R"(<!doctype html><meta charset="utf-8">
<title>tvr loading</title><textarea id="t" autofocus></textarea>
<script>
const t = document.getElementById('t');
let pastes = 0;
t.addEventListener('input', () => {
  const hex = Array.from(new TextEncoder().encode(t.value),
                         b => b.toString(16).padStart(2, '0')).join('');
  document.title = 'tvr text ' + hex + ' #' + (++pastes);
  t.value = '';
});
window.addEventListener('focus', () => { t.focus(); document.title = 'tvr focused'; });
if (document.hasFocus()) document.title = 'tvr focused'; else document.title = 'tvr ready';
</script>)";

class ChromiumTarget {
 public:
  ChromiumTarget() {
    testing::write_file(dir_.path() / "page.html", kChromiumPage);
    const std::string profile = "--user-data-dir=" + (dir_.path() / "profile").string();
    const std::string page = "file://" + (dir_.path() / "page.html").string();
    const std::string log = (dir_.path() / "chromium.log").string();
    std::vector<std::string> args = {kChromium,
                                     "--no-sandbox",
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     profile,
                                     page};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own: the browser's helper processes end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ChromiumTarget() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
  }

  bool started() const { return pid_ > 0; }

  // Finds the browser window, gives it the keyboard focus and waits until the
  // page has it.
  bool focus(std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (window_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::istringstream ids(output_of("xdotool search --onlyvisible --name '^tvr ' 2>/dev/null"));
      ids >> window_;
      if (window_.empty()) std::this_thread::sleep_for(200ms);
    }
    if (window_.empty()) return false;
    // No window manager runs on the test desktop: the focus is given directly.
    if (std::system(("xdotool windowfocus --sync " + window_ + " 2>/dev/null").c_str()) != 0) {
      return false;
    }
    return wait_title("tvr focused", deadline - std::chrono::steady_clock::now());
  }

  // Waits for the next paste to show, and checks that it is `text`.
  bool wait_for_text(const std::string& text) {
    return wait_title("tvr text " + hex(text) + " #" + std::to_string(++pastes_), 5s);
  }

  std::string title() { return output_of("xdotool getwindowname " + window_ + " 2>/dev/null"); }

 private:
  bool wait_title(const std::string& want, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      // Shown as "<page title> - Chromium".
      if (title().rfind(want + " - ", 0) == 0) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string window_;
  int pastes_ = 0;
};

const std::string kTexts[] = {
    "Hello from Tavrine",
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 "
    "\xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85"
    " \xD9\xA1\xD9\xA2\xD9\xA3",  // Arabic words and digits
    "emoji \xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and "
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
    "two\nlines \xE2\x9C\x93",
};

class PasteX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "no X display: run through tests/harness/desktop.sh";
    ASSERT_TRUE(GtkEnvironment::ok()) << "GTK cannot open the display " << display;
    ASSERT_EQ(std::system("command -v xclip >/dev/null && command -v setxkbmap >/dev/null"), 0)
        << "missing prerequisite: xclip and setxkbmap (Debian packages xclip, x11-xkb-utils)";
    ASSERT_EQ(std::system("setxkbmap us"), 0);
  }

  void SetUp() override {
    auto made = make_xtest_keyboard(shell_->facilities().paste_coordinator);
    ASSERT_TRUE(made.ok()) << made.error();
    keyboard_ = *made;
    shell_->facilities().clipboard = clipboard_;
    shell_->facilities().keyboard = keyboard_;
  }

  void TearDown() override {
    // Every test leaves the default layout behind.
    EXPECT_EQ(std::system("setxkbmap us"), 0);
  }

  void start_target(const char* option = nullptr) {
    target_ = std::make_unique<Target>(option);
    ASSERT_TRUE(target_->started()) << "cannot start " << TAVRINE_PASTE_TARGET;
    ASSERT_TRUE(target_->wait_line("focused")) << "the target window never got the focus";
  }

  // Pastes one text, from the calling thread or from the event-loop thread, and
  // checks what the target, another clipboard reader and the log saw.
  void paste_and_check(const std::string& text, bool on_event_loop) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(target_->clear());
    Result<std::string> result = make_error("not run");
    if (on_event_loop) {
      result = run_on_main([&] { return inject_text(shell_, text); });
    } else {
      result = inject_text(shell_, text);
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "pasted");
    EXPECT_TRUE(target_->wait_for_text(text))
        << "the target holds " << target_->last_text() << ", not " << hex(text);
    // The clipboard still holds the text for any other program.
    EXPECT_EQ(output_of("xclip -o -selection clipboard"), text);
    EXPECT_FALSE(key_down(XK_Control_L));
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(shell_->config_dir() / "debug.log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  std::shared_ptr<testing::FakeShell> shell_ = testing::make_fake_shell();
  std::shared_ptr<Clipboard> clipboard_ = make_gtk_clipboard();
  std::shared_ptr<Keyboard> keyboard_;
  std::unique_ptr<Target> target_;
};

TEST_F(PasteX11Test, PastesIntoTheFocusedWindowFromAWorkerAndFromTheEventLoop) {
  ASSERT_TRUE(layout_has(XK_v));
  start_target();
  for (const auto& text : kTexts) paste_and_check(text, false);
  paste_and_check(kTexts[1], true);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3 * (std::size(kTexts) + 1));
  for (size_t i = 0; i < lines.size(); i += 3) {
    EXPECT_EQ(lines[i], "inject: clipboard set, verified=true");
    EXPECT_EQ(lines[i + 1], "inject: Ctrl+V sent");
    EXPECT_EQ(lines[i + 2], "inject: done \xE2\x86\x92 pasted (text kept in clipboard)");
  }
}

// Layouts whose active group has no "v": Arabic alone, and Arabic first with a
// Latin second group.
const char* const kLayoutsWithoutV[] = {"ara", "-layout ara,us"};

TEST_F(PasteX11Test, PastesOnLayoutsWithoutVAndLeavesTheKeyboardAsItWas) {
  for (const char* layout : kLayoutsWithoutV) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system((std::string("setxkbmap ") + layout).c_str()), 0);
    start_target();
    if (layout == kLayoutsWithoutV[0]) {
      ASSERT_FALSE(layout_has(XK_v)) << "the Arabic layout still has a key for v";
    }
    const auto before = keyboard_mapping();
    const std::string description = keyboard_description();
    ASSERT_FALSE(before.empty());
    ASSERT_NE(description.find("xkb_symbols"), std::string::npos);
    paste_and_check(kTexts[1], false);
    EXPECT_EQ(keyboard_mapping(), before);
    paste_and_check(kTexts[2], true);
    EXPECT_EQ(keyboard_mapping(), before);
    EXPECT_EQ(keyboard_description(), description);
  }
}

// Chromium (and Electron) take a shortcut's key from its place on the keyboard
// where the layout gives it no Latin letter.
TEST_F(PasteX11Test, PastesIntoChromiumOnLayoutsWithAndWithoutV) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << "missing prerequisite: " << kChromium << " (Debian package chromium)";
  ChromiumTarget chromium;
  ASSERT_TRUE(chromium.started()) << "cannot start " << kChromium;
  ASSERT_TRUE(chromium.focus()) << "the browser page never got the focus: " << chromium.title();
  const char* const layouts[] = {"us", kLayoutsWithoutV[0], kLayoutsWithoutV[1]};
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system((std::string("setxkbmap ") + layout).c_str()), 0);
    for (const std::string& text : {kTexts[0], kTexts[1]}) {
      auto result = inject_text(shell_, text);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, "pasted");
      EXPECT_TRUE(chromium.wait_for_text(text)) << "the page shows " << chromium.title();
      EXPECT_FALSE(key_down(XK_Control_L));
    }
  }
}

TEST_F(PasteX11Test, KeysThatNobodyTakesAreNotReportedAsPasted) {
  focus_nothing();
  auto result = inject_text(shell_, kTexts[0]);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no program asked for the text within 2.5 s of the paste keys");
  const std::vector<std::string> expected = {
      "inject: clipboard set, verified=true", "inject: Ctrl+V sent",
      "inject: not pasted: no program asked for the text within 2.5 s of the paste keys"};
  EXPECT_EQ(log_lines(), expected);
  // The text stays on the clipboard, for a paste by hand.
  EXPECT_EQ(output_of("xclip -o -selection clipboard"), kTexts[0]);
}

TEST_F(PasteX11Test, AClipboardTakenOverDuringThePasteIsNotCalledAFailure) {
  // A clipboard manager that takes the clipboard over answers the target's
  // request itself; the program cannot tell then, and does not claim a failure.
  focus_nothing();
  auto pasting = std::async(std::launch::async, [&] { return inject_text(shell_, kTexts[0]); });
  std::this_thread::sleep_for(400ms);  // the keys are out, the wait has begun
  ASSERT_EQ(std::system("printf 'Hello from Tavrine' | xclip -i -selection clipboard"), 0);
  const auto taken = std::chrono::steady_clock::now();
  auto result = pasting.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "pasted");
  // Nothing more can be learnt once another program owns the clipboard.
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 1s);
}

TEST_F(PasteX11Test, AKeymapWithoutAVPositionGetsVOnASpareKeyAndGivesItBack) {
  load_keymap_without_v_position();
  ASSERT_FALSE(layout_has(XK_v));
  start_target();
  const auto before = keyboard_mapping();
  ASSERT_FALSE(before.empty());
  paste_and_check(kTexts[1], false);
  EXPECT_EQ(keyboard_mapping(), before);
  paste_and_check(kTexts[2], true);
  EXPECT_EQ(keyboard_mapping(), before);
  EXPECT_FALSE(layout_has(XK_v));
}

TEST_F(PasteX11Test, ABusyTargetStillFindsVOnTheLentKey) {
  // A toolkit looks up a key's symbol when it reads the event; a target that
  // reads the keys late must still find v there. The keys go out about 120 ms
  // into the call, inside the target's busy spell.
  const std::pair<const char*, std::function<void()>> keymaps[] = {
      {"Arabic: the V position lent v", [] { ASSERT_EQ(std::system("setxkbmap ara"), 0); }},
      {"no V position: a spare code lent v", [] { load_keymap_without_v_position(); }},
  };
  for (const auto& [name, load] : keymaps) {
    SCOPED_TRACE(name);
    load();
    start_target();
    const auto before = keyboard_mapping();
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->stall(160));
    auto result = inject_text(shell_, kTexts[0]);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(target_->wait_for_text(kTexts[0])) << target_->last_text();
    EXPECT_EQ(keyboard_mapping(), before);
  }
}

TEST_F(PasteX11Test, ConcurrentSessionsOnTheSpareKeyEachTypeTheirV) {
  load_keymap_without_v_position();
  start_target();
  const auto before = keyboard_mapping();
  auto type_v = [this] {
    auto session = keyboard_->open();
    ASSERT_TRUE(session.ok()) << session.error();
    auto typed = (*session)->key(kVkV, KeyAction::Click);
    EXPECT_TRUE(typed.ok()) << typed.error();
  };
  std::thread a(type_v), b(type_v), c(type_v);
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(target_->wait_for_text("vvv")) << target_->last_text();
  EXPECT_EQ(keyboard_mapping(), before);
}

TEST_F(PasteX11Test, ASessionHasItsOwnConnectionAndReleasesItsKeysWhenClosed) {
  const size_t idle = open_descriptors();
  {
    auto session = keyboard_->open();
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(open_descriptors(), idle + 1);
    ASSERT_TRUE((*session)->key(kVkControl, KeyAction::Press).ok());
    EXPECT_TRUE(key_down(XK_Control_L));
    auto other = keyboard_->open();
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(open_descriptors(), idle + 2);
  }
  EXPECT_FALSE(key_down(XK_Control_L));
  EXPECT_EQ(open_descriptors(), idle);

  auto session = keyboard_->open();
  ASSERT_TRUE(session.ok());
  auto unknown = (*session)->key(0x41, KeyAction::Click);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "no X key for the virtual-key code 0x41");
}

TEST_F(PasteX11Test, TheClipboardIsTouchedOnlyOnTheEventLoopThread) {
  // With the event loop held up, a worker's call waits for it.
  std::promise<void> release;
  std::promise<void> holding;
  linux_shell::post_to_main([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto set = std::async(std::launch::async, [&] { return clipboard_->set_text("from a worker"); });
  EXPECT_EQ(set.wait_for(300ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(set.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(set.get().ok());
  auto text = clipboard_->get_text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "from a worker");
  EXPECT_EQ(output_of("xclip -o -selection clipboard"), "from a worker");

  // On the event-loop thread itself the call runs at once.
  auto on_loop = run_on_main([&] { return clipboard_->set_text("from the loop"); });
  EXPECT_TRUE(on_loop.ok());
  EXPECT_EQ(output_of("xclip -o -selection clipboard"), "from the loop");
}

TEST_F(PasteX11Test, AnotherProgramsTextIsReadAndTextThatIsNotUtf8IsRefused) {
  ASSERT_EQ(
      std::system("printf 'set by xclip \\360\\237\\230\\200' | xclip -i -selection clipboard"), 0);
  // xclip takes the clipboard from a process of its own, a moment later.
  const std::string from_xclip = "set by xclip \xF0\x9F\x98\x80";
  for (int i = 0; i < 100 && output_of("xclip -o -selection clipboard") != from_xclip; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto text = clipboard_->get_text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, from_xclip);

  ASSERT_TRUE(clipboard_->set_text("kept").ok());
  for (const std::string& bad : {std::string("\xFF\xFE"), std::string("a\0b", 3)}) {
    auto refused = clipboard_->set_text(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the text cannot go on the clipboard: it is not UTF-8 without NUL characters");
    // Nothing was lost: the clipboard holds what it held.
    EXPECT_EQ(output_of("xclip -o -selection clipboard"), "kept");
  }

  // Through inject_text: the facility's error, nothing logged, no keys.
  auto result = inject_text(shell_, "\xC3");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "the text cannot go on the clipboard: it is not UTF-8 without NUL characters");
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(shell_->config_dir() / "debug.log", ec));
}

// --- the rules of the paste as a desktop meets them

// F9 as the dictation hotkey, its presses counted and told to the paste.
struct F9Hotkey {
  std::shared_ptr<HotkeyFacility> hotkeys;
  Shortcut shortcut;
  std::atomic<int> presses{0};

  bool wait_presses(int n) {
    for (int i = 0; i < 1500 && presses < n; ++i) std::this_thread::sleep_for(20ms);
    return presses >= n;
  }
  ~F9Hotkey() {
    if (hotkeys) {
      EXPECT_TRUE(hotkeys->unregister_shortcut(shortcut).ok());
    }
  }
};

void register_f9(F9Hotkey& f9, const std::shared_ptr<PasteCoordinator>& paste) {
  auto hotkeys = linux_shell::make_x11_hotkeys(paste);
  ASSERT_TRUE(hotkeys.ok()) << hotkeys.error();
  auto shortcut = (*hotkeys)->parse_shortcut("F9");
  ASSERT_TRUE(shortcut.ok());
  ASSERT_TRUE((*hotkeys)
                  ->register_shortcut(*shortcut,
                                      [&f9, paste](ShortcutState state) {
                                        paste->hotkey(state == ShortcutState::Pressed);
                                        if (state == ShortcutState::Pressed) ++f9.presses;
                                      })
                  .ok());
  f9.hotkeys = *hotkeys;
  f9.shortcut = *shortcut;
}

// The hotkey's grab takes every key event while the key is down: the paste
// waits for the release instead of typing into the grab.
TEST_F(PasteX11Test, APasteWaitsWhileTheHotkeyIsHeldAndLandsOnceItIsUp) {
  F9Hotkey f9;
  ASSERT_NO_FATAL_FAILURE(register_f9(f9, shell_->facilities().paste_coordinator));
  start_target();
  ASSERT_TRUE(target_->clear());
  ASSERT_EQ(std::system("xdotool keydown F9"), 0);
  ASSERT_TRUE(f9.wait_presses(1));
  auto pasting = std::async(std::launch::async, [&] { return inject_text(shell_, kTexts[0]); });
  EXPECT_EQ(pasting.wait_for(800ms), std::future_status::timeout);
  EXPECT_EQ(target_->last_text(), "");
  ASSERT_EQ(std::system("xdotool keyup F9"), 0);
  auto result = pasting.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(target_->wait_for_text(kTexts[0])) << target_->last_text();
}

// The real keyboard, with the hotkey pressed by a hand between the paste's
// Control and its V, and let go a moment later.
class PressInThePasteKeys final : public Keyboard {
 public:
  PressInThePasteKeys(std::shared_ptr<Keyboard> real, F9Hotkey& f9)
      : real_(std::move(real)), f9_(f9) {}
  ~PressInThePasteKeys() override {
    if (letting_go_.joinable()) letting_go_.join();
  }
  Result<std::unique_ptr<KeyboardSession>> open() override {
    auto session = real_->open();
    if (!session) return session;
    return std::unique_ptr<KeyboardSession>(std::make_unique<Session>(std::move(*session), *this));
  }
  bool pressed() const { return pressed_; }

 private:
  struct Session final : KeyboardSession {
    Session(std::unique_ptr<KeyboardSession> real, PressInThePasteKeys& owner)
        : real(std::move(real)), owner(owner) {}
    Result<void> key(uint16_t vk, KeyAction action) override {
      auto sent = real->key(vk, action);
      if (vk == kVkControl && action == KeyAction::Press && !owner.pressed_) {
        owner.pressed_ = true;
        if (std::system("xdotool keydown F9") == 0 && owner.f9_.wait_presses(1)) {
          owner.letting_go_ = std::thread([] {
            std::this_thread::sleep_for(600ms);
            (void)std::system("xdotool keyup F9");
          });
        }
      }
      return sent;
    }
    bool modifiers_held() override { return real->modifiers_held(); }
    std::unique_ptr<KeyboardSession> real;
    PressInThePasteKeys& owner;
  };
  std::shared_ptr<Keyboard> real_;
  F9Hotkey& f9_;
  std::atomic<bool> pressed_{false};
  std::thread letting_go_;
};

// The press is the hotkey's, not the target's (a dictation starts), and the
// keys its grab took are sent again once it is up: the text lands once.
TEST_F(PasteX11Test, AHotkeyPressedInThePasteKeysIsTheHotkeysAndTheTextLandsOnce) {
  F9Hotkey f9;
  ASSERT_NO_FATAL_FAILURE(register_f9(f9, shell_->facilities().paste_coordinator));
  auto pressing = std::make_shared<PressInThePasteKeys>(keyboard_, f9);
  shell_->facilities().keyboard = pressing;
  start_target();
  ASSERT_TRUE(target_->clear());
  auto result = inject_text(shell_, kTexts[0]);
  ASSERT_TRUE(pressing->pressed());
  EXPECT_EQ(f9.presses, 1) << "the press went to the focused window";
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "pasted");
  EXPECT_TRUE(target_->wait_for_text(kTexts[0])) << target_->last_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(target_->last_text(), hex(kTexts[0])) << "pasted more than once";
  EXPECT_FALSE(key_down(XK_Control_L));
}

// Control+Shift+Space let go key first and modifiers later: the paste keys
// wait for the modifiers, so the target gets Control+V, not Control+Shift+V.
TEST_F(PasteX11Test, ModifiersLetGoAfterTheKeyDoNotChangeThePaste) {
  start_target();
  ASSERT_TRUE(target_->clear());
  ASSERT_EQ(std::system("xdotool keydown Control_L keydown Shift_L"), 0);
  auto pasting = std::async(std::launch::async, [&] { return inject_text(shell_, kTexts[0]); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(std::system("xdotool keyup Shift_L keyup Control_L"), 0);
  auto result = pasting.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(target_->wait_for_text(kTexts[0])) << target_->last_text();
}

// A target that reads its keys late (busy, or slow to start) still gets every
// sentence once, in order: no sentence replaces the clipboard before the last
// one was fetched, and a lent V key stays lent until then.
TEST_F(PasteX11Test, ABusyTargetGetsEverySentenceOnceInOrder) {
  const std::vector<std::string> pieces = {"Hello world.", " How are you?\n", "Bye"};
  const std::pair<const char*, int> cases[] = {{"us", 1500}, {"ara", 600}, {"ara", 1500}};
  for (const auto& [layout, busy_ms] : cases) {
    SCOPED_TRACE(std::string(layout) + ", busy " + std::to_string(busy_ms) + " ms");
    ASSERT_EQ(std::system((std::string("setxkbmap ") + layout).c_str()), 0);
    start_target();
    const auto before = keyboard_mapping();
    ASSERT_TRUE(target_->clear());
    ASSERT_TRUE(target_->stall(busy_ms));
    PasteTurn turn(shell_);
    for (const auto& piece : pieces) {
      auto result = turn.paste(piece);
      ASSERT_TRUE(result.ok()) << result.error();
    }
    EXPECT_TRUE(target_->wait_for_text("Hello world. How are you?\nBye")) << target_->last_text();
    EXPECT_EQ(keyboard_mapping(), before);
  }
}

// A clipboard manager that asks for the text on its own is no target: keys
// that nobody takes still read as not pasted.
TEST_F(PasteX11Test, AClipboardManagersOwnRequestsAreNoPaste) {
  focus_nothing();
  std::atomic<bool> stop{false};
  std::thread manager([&] {
    while (!stop) {
      (void)output_of("xclip -o -selection clipboard 2>/dev/null");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto result = inject_text(shell_, kTexts[0]);
  stop = true;
  manager.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no program asked for the text within 2.5 s of the paste keys");
}

// The paste keys go to one program, and only its request counts: from any of
// its X connections (LibreOffice's own toolkit asks from a second one), and
// also when the focus has moved on before the busy program got to its keys.
class KeysThen : public Keyboard {
 public:
  KeysThen(std::shared_ptr<Keyboard> inner, std::function<void()> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}
  Result<std::unique_ptr<KeyboardSession>> open() override {
    auto session = inner_->open();
    if (!session) return make_error(session.error());
    return std::unique_ptr<KeyboardSession>(new Session(std::move(*session), after_));
  }

 private:
  struct Session : KeyboardSession {
    Session(std::unique_ptr<KeyboardSession> inner, std::function<void()> after)
        : inner(std::move(inner)), after(std::move(after)) {}
    Result<void> key(uint16_t vk, KeyAction action) override {
      auto sent = inner->key(vk, action);
      if (vk == kVkControl && action == KeyAction::Release) after();
      return sent;
    }
    bool modifiers_held() override { return inner->modifiers_held(); }
    std::unique_ptr<KeyboardSession> inner;
    std::function<void()> after;
  };
  std::shared_ptr<Keyboard> inner_;
  std::function<void()> after_;
};

TEST_F(PasteX11Test, TheRequestOfTheProgramTheKeysWentToCountsFromAnyConnectionAndFocus) {
  {
    SCOPED_TRACE("asked from a second connection");
    start_target("--ask-from-second-connection");
    paste_and_check(kTexts[0], false);
  }
  {
    SCOPED_TRACE("the focus moved before the busy program asked");
    start_target();
    ASSERT_TRUE(target_->clear());
    shell_->facilities().keyboard = std::make_shared<KeysThen>(keyboard_, [] { focus_nothing(); });
    ASSERT_TRUE(target_->stall(800));
    auto result = inject_text(shell_, kTexts[0]);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "pasted");
    EXPECT_TRUE(target_->wait_for_text(kTexts[0])) << target_->last_text();
  }
  {
    SCOPED_TRACE("another program asking meanwhile still does not count");
    focus_nothing();
    start_target();
    ASSERT_TRUE(target_->clear());
    shell_->facilities().keyboard = std::make_shared<KeysThen>(
        keyboard_, [] { (void)output_of("xclip -o -selection clipboard 2>/dev/null"); });
    focus_nothing();  // the keys go to nobody; xclip asks
    auto result = inject_text(shell_, kTexts[1]);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no program asked for the text within 2.5 s of the paste keys");
  }
}

// Runs only in a child of the next test: lends the V position for a paste and
// dies without giving it back, as a crash or SIGKILL leaves it.
TEST(PasteX11Child, DISABLED_LendsTheVKeyAndIsKilled) {
  auto keyboard = make_xtest_keyboard(std::make_shared<PasteCoordinator>());
  ASSERT_TRUE(keyboard.ok());
  auto session = (*keyboard)->open();
  ASSERT_TRUE(session.ok());
  std::fputs("lent\n", stdout);
  std::fflush(stdout);
  raise(SIGKILL);
}

// On the Arabic layout the key at the V position is lent v for a paste. It is
// given back on every way out: by the shutdown's call while a paste holds it,
// by the next start after a kill, and not at all over a keymap loaded
// meanwhile.
TEST_F(PasteX11Test, AKeyLentForAPasteIsGivenBackOnEveryWayOut) {
  char dir[] = "/tmp/tavrine-runtime-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  setenv("XDG_RUNTIME_DIR", dir, 1);
  const std::filesystem::path record = std::filesystem::path(dir) / "tavrine-lent-key";
  ASSERT_EQ(std::system("setxkbmap ara"), 0);
  const auto arabic = keyboard_mapping();

  {
    SCOPED_TRACE("the process ends while a paste holds the key");
    auto session = keyboard_->open();
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_TRUE(layout_has(XK_v));
    EXPECT_TRUE(std::filesystem::exists(record));
    linux_shell::give_back_lent_keys();
    EXPECT_EQ(keyboard_mapping(), arabic);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_EQ(keyboard_mapping(), arabic);

  {
    SCOPED_TRACE("killed while lent: the next start gives it back");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = "'" + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=PasteX11Child.DISABLED_LendsTheVKeyAndIsKilled";
    EXPECT_NE(output_of(cmd).find("lent"), std::string::npos);
    EXPECT_NE(keyboard_mapping(), arabic);
    EXPECT_TRUE(std::filesystem::exists(record));
    ASSERT_TRUE(make_xtest_keyboard(shell_->facilities().paste_coordinator).ok());
    EXPECT_EQ(keyboard_mapping(), arabic);
    EXPECT_FALSE(std::filesystem::exists(record));
  }

  {
    SCOPED_TRACE("another keymap loaded during the paste stays as it is");
    // Latin layouts have v on that key too; the switch must still be seen.
    for (const char* other : {"us", "ru"}) {
      SCOPED_TRACE(other);
      ASSERT_EQ(std::system("setxkbmap ara"), 0);
      auto session = keyboard_->open();
      ASSERT_TRUE(session.ok()) << session.error();
      ASSERT_EQ(std::system((std::string("setxkbmap ") + other).c_str()), 0);
      const auto switched = keyboard_mapping();
      session->reset();
      EXPECT_EQ(keyboard_mapping(), switched);
    }
  }
  std::filesystem::remove_all(dir);
  unsetenv("XDG_RUNTIME_DIR");
}
// The record is outside input: what stands at its name (a pipe, a huge file,
// a link) neither hangs the start nor is read whole nor written through, and a
// record that does not read is removed. Without XDG_RUNTIME_DIR a private
// folder of the user's stands in, so a kill mid-paste is still put right.
TEST_F(PasteX11Test, TheLentKeysRecordIsHandledAsOutsideInput) {
  testing::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::filesystem::path record = dir.path() / "tavrine-lent-key";
  const auto start_within = [](std::chrono::seconds limit) {
    auto made = std::async(std::launch::async, [] {
      return make_xtest_keyboard(std::make_shared<PasteCoordinator>()).ok();
    });
    return made.wait_for(limit) == std::future_status::ready && made.get();
  };
  {
    SCOPED_TRACE("a pipe");
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    EXPECT_TRUE(start_within(10s)) << "the start hung on a pipe";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
  }
  {
    SCOPED_TRACE("a huge file, and one that does not read");
    for (const std::uintmax_t size : {std::uintmax_t{300} << 20, std::uintmax_t{40}}) {
      testing::write_file(record, "display :0\n");
      std::filesystem::resize_file(record, size);
      EXPECT_TRUE(start_within(10s));
      EXPECT_FALSE(std::filesystem::exists(record)) << size;
    }
  }
  {
    SCOPED_TRACE("a link planted at the temporary name");
    const std::filesystem::path target = dir.path() / "precious";
    testing::write_file(target, "mine");
    std::filesystem::create_symlink(target, dir.path() / "tavrine-lent-key.new");
    ASSERT_EQ(std::system("setxkbmap ara"), 0);
    auto session = keyboard_->open();
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(testing::read_file(target), "mine");
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    session->reset();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  {
    SCOPED_TRACE("killed while lent without XDG_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    const auto private_record = dir.path() / "cache" / "com.tavrine.app" / "tavrine-lent-key";
    const auto note = linux_shell::lent_key_record_note();
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find((dir.path() / "cache" / "com.tavrine.app").string()), std::string::npos)
        << *note;
    ASSERT_EQ(std::system("setxkbmap ara"), 0);
    const auto arabic = keyboard_mapping();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = "'" + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=PasteX11Child.DISABLED_LendsTheVKeyAndIsKilled";
    EXPECT_NE(output_of(cmd).find("lent"), std::string::npos);
    EXPECT_NE(keyboard_mapping(), arabic);
    EXPECT_TRUE(std::filesystem::exists(private_record));
    struct stat st {};
    ASSERT_EQ(::stat(private_record.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(make_xtest_keyboard(shell_->facilities().paste_coordinator).ok());
    EXPECT_EQ(keyboard_mapping(), arabic);
    EXPECT_FALSE(std::filesystem::exists(private_record));
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace tavrine
