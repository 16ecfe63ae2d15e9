#include "platform/linux/xtest_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/folders.hpp"
#include "platform/linux/lent_key_record.hpp"
#include "platform/linux/x11_connection.hpp"

namespace tavrine::linux_shell {

namespace {

bool has_xtest(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

// --- the server's key mapping, read afresh: Xlib's cached copy lags behind
// other clients' changes until their notices are read, and nobody reads them here.

struct Keymap {
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> syms;  // per symbols for each code from min to max
  std::vector<KeyCode> modifier_keys;

  static Keymap read(Display* dpy) {
    Keymap m;
    XDisplayKeycodes(dpy, &m.min, &m.max);
    if (KeySym* syms =
            XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per)) {
      m.syms.assign(syms, syms + static_cast<size_t>(m.max - m.min + 1) * m.per);
      XFree(syms);
    } else {
      m.per = 0;
    }
    if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
        if (mods->modifiermap[i]) m.modifier_keys.push_back(mods->modifiermap[i]);
      }
      XFreeModifiermap(mods);
    }
    return m;
  }

  KeySym at(int code, int column) const {
    return syms[static_cast<size_t>(code - min) * per + column];
  }

  // The code the symbol is on, first column first, as XKeysymToKeycode looks.
  KeyCode find(KeySym sym) const {
    for (int column = 0; column < per; ++column) {
      for (int code = min; code <= max; ++code) {
        if (at(code, column) == sym) return static_cast<KeyCode>(code);
      }
    }
    return 0;
  }

  bool carries(KeyCode code, KeySym sym) const {
    for (int column = 0; column < per; ++column) {
      if (at(code, column) == sym) return true;
    }
    return false;
  }

  // A code with no symbol that is no modifier, highest first: the low codes are
  // where real keyboards put their keys.
  KeyCode spare() const {
    for (int code = max; code >= min && per > 0; --code) {
      bool empty = true;
      for (int column = 0; column < per && empty; ++column) empty = at(code, column) == NoSymbol;
      if (empty &&
          std::find(modifier_keys.begin(), modifier_keys.end(), code) == modifier_keys.end()) {
        return static_cast<KeyCode>(code);
      }
    }
    return 0;
  }
};

// --- the key to press for V, from the server's XKB keyboard description.
// Where the active group has a "v", its key: programs read the shortcut from
// the symbol. Where it has none (Arabic, say), the key at the V position of the
// keyboard, XKB name AB04: programs that take a shortcut's key from its place
// (Chromium, Electron) find Control+V only there, by its code. GTK reads the
// symbol, so where no group puts v on that key it is given v for the session.

// The group a key shows while `group` is active, by the key's own rule for a
// group it lacks.
int effective_group(XkbDescPtr xkb, KeyCode code, int group) {
  const int groups = XkbKeyNumGroups(xkb, code);
  if (group < groups) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const int to = XkbOutOfRangeGroupNumber(info);
      return to < groups ? to : 0;
    }
    default:
      return group % groups;
  }
}

struct XkbKeys {
  KeyCode v = 0;     // the key with "v" in the active group
  KeyCode ab04 = 0;  // the key at the V position
};

// Nothing of either when the server has no XKB or its description names no keys.
XkbKeys xkb_keys(Display* dpy) {
  XkbKeys found;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) return found;
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return found;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return found;
  int v_level = 0;
  if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    found.ab04 = key_code_at(xkb, "AB04");
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      if (XkbKeyNumGroups(xkb, kc) == 0) continue;
      const int group = effective_group(xkb, kc, state.group);
      const int width = XkbKeyGroupWidth(xkb, kc, group);
      // The lowest level first, then the lowest code, as a lookup would.
      for (int level = 0; level < width && (!found.v || level < v_level); ++level) {
        if (XkbKeySymEntry(xkb, kc, level, group) == XK_v) {
          found.v = kc;
          v_level = level;
        }
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

// One session at a time has a key lent v (a spare code, or the V position),
// and every lookup of v waits until it is given back: a session that found v
// on another's lent key would press it after its mapping is gone.
class LentKeyLease {
 public:
  static LentKeyLease acquire() {
    std::unique_lock lock(mu());
    cv().wait(lock, [] { return !taken(); });
    taken() = true;
    return LentKeyLease();
  }
  LentKeyLease(LentKeyLease&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
  LentKeyLease& operator=(LentKeyLease&&) = delete;
  ~LentKeyLease() { release(); }

  void release() {
    if (!std::exchange(owned_, false)) return;
    {
      std::lock_guard lock(mu());
      taken() = false;
    }
    cv().notify_one();
  }

 private:
  LentKeyLease() = default;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static bool& taken() {
    static bool t = false;
    return t;
  }
  bool owned_ = true;
};

// --- the key lent v, known to the whole process so that every way out of it
// gives the key back, and written down under $XDG_RUNTIME_DIR so that the next
// start gives it back after a crash. A toolkit looks a key's symbol up when it
// reads the event, so the key stays lent until the target has fetched the text.

// Every other key's symbols, folded: a keymap loaded while the key was lent
// (a layout switch) changes it, even where the new layout has v on that key.
uint64_t others_fingerprint(Display* dpy, KeyCode lent) {
  const Keymap map = Keymap::read(dpy);
  uint64_t h = 1469598103934665603ull;
  for (int code = map.min; code <= map.max && map.per > 0; ++code) {
    if (code == lent) continue;
    for (int column = 0; column < map.per; ++column) {
      h = (h ^ static_cast<uint64_t>(map.at(code, column))) * 1099511628211ull;
    }
  }
  return h;
}

std::mutex g_lent_mu;
std::optional<LentRecord> g_lent;

// The record's folder: $XDG_RUNTIME_DIR, else (a session started without a
// login manager) a folder of the user's own under the cache folder, made
// private. Empty where neither is to be had.
struct RecordPlace {
  std::filesystem::path dir;
  std::optional<std::string> note;  // for the debug log: where it is, and why
};

RecordPlace find_record_place() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return {runtime, std::nullopt};
  std::filesystem::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return {{}, "XDG_RUNTIME_DIR and HOME are not set: a key lent for a paste is not recorded"};
  }
  const auto dir = cache / "com.tavrine.app";
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  (void)::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return {{},
            "XDG_RUNTIME_DIR is not set and " + dir.string() +
                " is no private folder of this user: a key lent for a paste is not recorded"};
  }
  return {dir, "XDG_RUNTIME_DIR is not set: a key lent for a paste is recorded in " + dir.string()};
}

// Looked up at each use: the environment is the process's to change.
std::filesystem::path record_path() {
  const auto dir = find_record_place().dir;
  return dir.empty() ? dir : dir / "tavrine-lent-key";
}

void write_record(const LentRecord& r) {
  const auto path = record_path();
  if (path.empty()) return;
  // A new file of our own: whatever stands at the temporary name (a link
  // planted there) is never written through.
  (void)write_file_atomically(path, format_record(r), {0600, std::nullopt, false});
}

void remove_record() {
  const auto path = record_path();
  if (!path.empty()) ::unlink(path.c_str());
}

std::optional<LentRecord> read_record() {
  const auto path = record_path();
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<LentRecord> r;
  if (auto text = read_record_text(path)) r = parse_record(*text);
  // One that does not read is removed, so no later start meets it again.
  if (!r) remove_record();
  return r;
}

// Puts the old symbols back, only where the key still holds ours: a keymap
// loaded meanwhile (a layout switch) is left as it is.
void give_back(Display* dpy, const LentRecord& r) {
  int per = 0;
  KeySym* now = XGetKeyboardMapping(dpy, r.code, 1, &per);
  if (!now) return;
  bool ours = true;
  const int given = static_cast<int>(r.given.size());
  for (int i = 0; i < std::max(per, given); ++i) {
    const KeySym have = i < per ? now[i] : NoSymbol;
    const KeySym gave = i < given ? r.given[i] : NoSymbol;
    if (have != gave) ours = false;
  }
  XFree(now);
  if (ours && others_fingerprint(dpy, r.code) != r.others) ours = false;
  if (ours) {
    XChangeKeyboardMapping(dpy, r.code, static_cast<int>(r.old.size()),
                           const_cast<KeySym*>(r.old.data()), 1);
  }
  XSync(dpy, False);
}

// The session's own way back; whoever comes first gives the key back.
void give_back_lent(Display* dpy) {
  std::lock_guard lock(g_lent_mu);
  if (!g_lent) return;
  give_back(dpy, *g_lent);
  g_lent.reset();
  remove_record();
}

// A key given v for one session: a spare code, or the key at the V position.
struct LentKey {
  KeyCode code = 0;
  LentKeyLease lease;
  std::optional<std::chrono::steady_clock::time_point> pressed_at;
};

constexpr auto kLentSettle = std::chrono::milliseconds(150);

class XTestSession final : public KeyboardSession {
 public:
  XTestSession(std::unique_ptr<XConnection> conn, KeyCode control, KeyCode v,
               std::optional<LentKey> lent, std::shared_ptr<PasteCoordinator> paste)
      : paste_(std::move(paste)),
        conn_(std::move(conn)),
        control_(control),
        v_(v),
        lent_(std::move(lent)),
        num_lock_(num_lock_mask(conn_->dpy())) {}

  ~XTestSession() override {
    Display* dpy = conn_->dpy();
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) {
      XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    }
    conn_->sync();
    if (control_grabbed_) paste_->paste_control(false);
    if (lent_) {
      // A toolkit looks the symbol up when it reads the event: a target that
      // has not asked for the text (or could not be waited for) gets a moment.
      if (lent_->pressed_at) std::this_thread::sleep_until(*lent_->pressed_at + kLentSettle);
      give_back_lent(dpy);
      conn_->sync();
    }
  }

  bool modifiers_held() override {
    XkbStateRec state{};
    if (XkbGetState(conn_->dpy(), XkbUseCoreKbd, &state) != Success) return false;
    return (state.base_mods & ~(LockMask | num_lock_)) != 0;
  }

  Result<void> key(uint16_t virtual_key, KeyAction action) override {
    KeyCode code = 0;
    const char* name = nullptr;
    if (virtual_key == kVkControl) {
      code = control_;
      name = "Control";
    } else if (virtual_key == kVkV) {
      code = v_;
      name = "V";
    } else {
      char text[80];
      std::snprintf(text, sizeof text, "no X key for the virtual-key code 0x%02X", virtual_key);
      return make_error(text);
    }
    if (action != KeyAction::Release) {
      if (auto sent = send(code, true, name); !sent) return sent;
    }
    if (action != KeyAction::Press) return send(code, false, name);
    return {};
  }

 private:
  Result<void> send(KeyCode code, bool press, const char* name) {
    const std::string what = std::string(name) + (press ? " press" : " release");
    // The hotkey, pressed while Control is down, must still be the hotkey's.
    if (code == control_ && press && !control_grabbed_) {
      paste_->paste_control(true);
      control_grabbed_ = true;
    }
    if (!XTestFakeKeyEvent(conn_->dpy(), code, press ? True : False, CurrentTime)) {
      return make_error("the X server refused the simulated " + what);
    }
    if (const int error = conn_->sync(); error != Success) {
      return make_error("the simulated " + what + " failed: " + conn_->error_text(error));
    }
    auto it = std::find(pressed_.begin(), pressed_.end(), code);
    if (press && it == pressed_.end()) pressed_.push_back(code);
    if (!press && it != pressed_.end()) pressed_.erase(it);
    if (code == control_ && !press && control_grabbed_) {
      paste_->paste_control(false);
      control_grabbed_ = false;
    }
    if (lent_ && code == lent_->code && press) lent_->pressed_at = std::chrono::steady_clock::now();
    return {};
  }

  std::shared_ptr<PasteCoordinator> paste_;
  std::unique_ptr<XConnection> conn_;  // closed last
  KeyCode control_;
  KeyCode v_;
  std::optional<LentKey> lent_;
  unsigned num_lock_;
  std::vector<KeyCode> pressed_;  // in the order pressed
  bool control_grabbed_ = false;  // paste_control(true) owes its false
};

class XTestKeyboard final : public Keyboard {
 public:
  XTestKeyboard(std::string display, std::shared_ptr<PasteCoordinator> paste)
      : display_(std::move(display)), paste_(std::move(paste)) {}

  Result<std::unique_ptr<KeyboardSession>> open() override {
    auto conn = XConnection::open(display_);
    if (!conn) return make_error(conn.error());
    Display* dpy = (*conn)->dpy();
    if (!has_xtest(dpy)) {
      return make_error("the X display \"" + display_ + "\" lacks the XTEST extension");
    }

    LentKeyLease lease = LentKeyLease::acquire();
    const Keymap map = Keymap::read(dpy);
    if (map.per == 0) return make_error("cannot read the keyboard mapping of the X display");
    KeyCode control = map.find(XK_Control_L);
    if (!control) control = map.find(XK_Control_R);
    if (!control) return make_error("the keyboard layout has no Control key");

    // The key with v in the active group, else the V position (lent v where no
    // group has it there); without XKB or a V position, the core mapping's v,
    // else a spare code lent v.
    const XkbKeys keys = xkb_keys(dpy);
    KeyCode v = keys.v;
    KeyCode lend = 0;  // a key to give v for the session
    if (!v && keys.ab04) {
      v = keys.ab04;
      if (!map.carries(v, XK_v)) lend = v;
    }
    if (!v) {
      v = map.find(XK_v);
      if (!v) {
        lend = map.spare();
        if (!lend) {
          return make_error(
              "the keyboard layout has no key for \"v\" and no free key code to map it to");
        }
      }
    }
    std::optional<LentKey> lent;
    if (!lend) {
      lease.release();
    } else {
      const auto first = map.syms.begin() + static_cast<ptrdiff_t>(lend - map.min) * map.per;
      LentRecord record{display_,
                        0,
                        lend,
                        map.per,
                        std::vector<KeySym>(map.per, NoSymbol),
                        std::vector<KeySym>(first, first + map.per)};
      record.given[0] = XK_v;
      if (map.per > 1) record.given[1] = XK_V;
      std::lock_guard lock(g_lent_mu);
      // Written down first: a crash from here on is mended by the next start.
      write_record(record);
      XChangeKeyboardMapping(dpy, lend, map.per, record.given.data(), 1);
      if (const int error = (*conn)->sync(); error != Success) {
        // The request failed whole, so there is nothing to give back.
        remove_record();
        return make_error("cannot map a key code to \"v\": " + (*conn)->error_text(error));
      }
      // The server shows a changed key in its own form (the symbols repeated
      // per group): that form is what "still ours" compares with.
      int per = 0;
      if (KeySym* now = XGetKeyboardMapping(dpy, lend, 1, &per)) {
        record.given.assign(now, now + per);
        XFree(now);
      }
      record.others = others_fingerprint(dpy, lend);
      write_record(record);
      g_lent = std::move(record);
      v = lend;
      lent.emplace(LentKey{lend, std::move(lease), std::nullopt});
    }
    return std::unique_ptr<KeyboardSession>(
        std::make_unique<XTestSession>(std::move(*conn), control, v, std::move(lent), paste_));
  }

 private:
  std::string display_;
  std::shared_ptr<PasteCoordinator> paste_;
};

}  // namespace

void give_back_lent_keys() {
  std::lock_guard lock(g_lent_mu);
  if (!g_lent) return;
  if (Display* dpy = XOpenDisplay(g_lent->display.c_str())) {
    give_back(dpy, *g_lent);
    XCloseDisplay(dpy);
  }
  g_lent.reset();
  remove_record();
}

std::optional<std::string> lent_key_record_note() { return find_record_place().note; }

Result<std::shared_ptr<Keyboard>> make_xtest_keyboard(std::shared_ptr<PasteCoordinator> paste) {
  auto display = facility_display();
  if (!display) return make_error(display.error());
  const std::string& name = *display;
  auto conn = XConnection::open(name);
  if (!conn) return make_error(conn.error());
  if (!has_xtest((*conn)->dpy())) {
    return make_error(std::string("the X display \"") + name + "\" lacks the XTEST extension");
  }
  // A key an earlier run lent and could not give back (it was killed).
  if (auto left = read_record(); left && left->display == name) {
    std::lock_guard lock(g_lent_mu);
    give_back((*conn)->dpy(), *left);
    remove_record();
  }
  return std::shared_ptr<Keyboard>(std::make_shared<XTestKeyboard>(name, std::move(paste)));
}

}  // namespace tavrine::linux_shell
