#include "platform/linux/xtest_keyboard.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetError: an error hook of one connection
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef min
#undef max

namespace tavrine::linux_shell {

namespace {

// How long the focused program has to read the keys before a lent key
// loses its v again: a toolkit looks a key's symbol up when it reads the event,
// from the mapping the server has at that moment.
constexpr auto kLentSettle = std::chrono::milliseconds(150);

// --- errors of one connection. They are caught by a hook of that connection,
// so the process-wide handler (GTK's, the hotkeys') is never swapped.

std::mutex g_errors_mu;
std::map<Display*, int> g_errors;  // the first error not yet taken, or Success

int record_error(Display* dpy, xError* err, XExtCodes*, int* ret_code) {
  std::lock_guard lock(g_errors_mu);
  auto it = g_errors.find(dpy);
  if (it == g_errors.end()) return 0;  // not ours: the usual handler decides
  if (it->second == Success) it->second = err->errorCode;
  *ret_code = 0;
  return 1;
}

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& name) {
    Display* dpy = XOpenDisplay(name.c_str());
    if (!dpy) return make_error("cannot open the X display \"" + name + "\"");
    {
      std::lock_guard lock(g_errors_mu);
      g_errors[dpy] = Success;
    }
    if (XExtCodes* codes = XAddExtension(dpy)) XESetError(dpy, codes->extension, record_error);
    return std::unique_ptr<Connection>(new Connection(dpy));
  }

  ~Connection() {
    XCloseDisplay(dpy_);
    std::lock_guard lock(g_errors_mu);
    g_errors.erase(dpy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* dpy() const { return dpy_; }

  // Waits until the server has handled every request; gives the first error
  // they caused, or Success.
  int sync() {
    XSync(dpy_, False);
    std::lock_guard lock(g_errors_mu);
    return std::exchange(g_errors[dpy_], Success);
  }

  std::string error_text(int code) {
    char text[160] = {};
    XGetErrorText(dpy_, code, text, sizeof text);
    return text;
  }

 private:
  explicit Connection(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
};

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
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      const std::string_view name(xkb->names->keys[code].name, XkbKeyNameLength);
      if (!found.ab04 && name.substr(0, name.find('\0')) == "AB04") found.ab04 = kc;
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
class SpareLease {
 public:
  static SpareLease acquire() {
    std::unique_lock lock(mu());
    cv().wait(lock, [] { return !taken(); });
    taken() = true;
    return SpareLease();
  }
  SpareLease(SpareLease&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
  SpareLease& operator=(SpareLease&&) = delete;
  ~SpareLease() { release(); }

  void release() {
    if (!std::exchange(owned_, false)) return;
    {
      std::lock_guard lock(mu());
      taken() = false;
    }
    cv().notify_one();
  }

 private:
  SpareLease() = default;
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

// A key given v for one session: a spare code, or the key at the V position.
struct LentKey {
  KeyCode code = 0;
  int per = 0;
  std::vector<KeySym> old;  // its mapping before, given back on close
  SpareLease lease;
  bool pressed = false;
};

class XTestSession final : public KeyboardSession {
 public:
  XTestSession(std::unique_ptr<Connection> conn, KeyCode control, KeyCode v,
               std::optional<LentKey> lent)
      : conn_(std::move(conn)), control_(control), v_(v), lent_(std::move(lent)) {}

  ~XTestSession() override {
    Display* dpy = conn_->dpy();
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) {
      XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    }
    conn_->sync();
    if (lent_) {
      if (lent_->pressed) std::this_thread::sleep_for(kLentSettle);
      XChangeKeyboardMapping(dpy, lent_->code, lent_->per, lent_->old.data(), 1);
      conn_->sync();
    }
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
    if (!XTestFakeKeyEvent(conn_->dpy(), code, press ? True : False, CurrentTime)) {
      return make_error("the X server refused the simulated " + what);
    }
    if (const int error = conn_->sync(); error != Success) {
      return make_error("the simulated " + what + " failed: " + conn_->error_text(error));
    }
    if (lent_ && code == lent_->code) lent_->pressed = true;
    auto it = std::find(pressed_.begin(), pressed_.end(), code);
    if (press && it == pressed_.end()) pressed_.push_back(code);
    if (!press && it != pressed_.end()) pressed_.erase(it);
    return {};
  }

  std::unique_ptr<Connection> conn_;  // closed last
  KeyCode control_;
  KeyCode v_;
  std::optional<LentKey> lent_;
  std::vector<KeyCode> pressed_;  // in the order pressed
};

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(std::string display) : display_(std::move(display)) {}

  Result<std::unique_ptr<KeyboardSession>> open() override {
    auto conn = Connection::open(display_);
    if (!conn) return make_error(conn.error());
    Display* dpy = (*conn)->dpy();
    if (!has_xtest(dpy)) {
      return make_error("the X display \"" + display_ + "\" lacks the XTEST extension");
    }

    SpareLease lease = SpareLease::acquire();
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
      std::vector<KeySym> old(first, first + map.per);
      std::vector<KeySym> with_v(map.per, NoSymbol);
      with_v[0] = XK_v;
      if (map.per > 1) with_v[1] = XK_V;
      XChangeKeyboardMapping(dpy, lend, map.per, with_v.data(), 1);
      if (const int error = (*conn)->sync(); error != Success) {
        // The request failed whole, so there is nothing to give back.
        return make_error("cannot map a key code to \"v\": " + (*conn)->error_text(error));
      }
      v = lend;
      lent.emplace(LentKey{lend, map.per, std::move(old), std::move(lease), false});
    }
    return std::unique_ptr<KeyboardSession>(
        std::make_unique<XTestSession>(std::move(*conn), control, v, std::move(lent)));
  }

 private:
  std::string display_;
};

}  // namespace

Result<std::shared_ptr<Keyboard>> make_xtest_keyboard() {
  XInitThreads();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return make_error("no X display: DISPLAY is not set");
  auto conn = Connection::open(name);
  if (!conn) return make_error(conn.error());
  if (!has_xtest((*conn)->dpy())) {
    return make_error(std::string("the X display \"") + name + "\" lacks the XTEST extension");
  }
  return std::shared_ptr<Keyboard>(std::make_shared<XTestKeyboard>(name));
}

}  // namespace tavrine::linux_shell
