#include "platform/linux/x11_hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accelerator.hpp"
#include "platform/linux/x11_connection.hpp"

namespace tavrine::linux_shell {

namespace {

constexpr auto kReleasePoll = std::chrono::milliseconds(50);

// --- key names to X keys

struct XKey {
  std::vector<KeySym> syms;  // any of them; the first found on the layout counts
  const char* physical;      // XKB key name: the key's place on a US keyboard
  // Letters and digits name the key at their place, on every layout and group,
  // as the settings page records them; other keys are found by their symbol.
  bool by_place = false;
};

XKey x_key_for(std::string_view name) {
  static constexpr const char* kLetterPlaces[26] = {
      "AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08",
      "AC07", "AC08", "AC09", "AB07", "AB06", "AD09", "AD10", "AD01", "AD04",
      "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};
  static constexpr const char* kDigitPlaces[10] = {"AE10", "AE01", "AE02", "AE03", "AE04",
                                                   "AE05", "AE06", "AE07", "AE08", "AE09"};
  struct Named {
    std::string_view name;
    KeySym sym;
    KeySym alt;
    const char* physical;
  };
  static constexpr Named kNamed[] = {
      {"Space", XK_space, 0, nullptr},
      // The keypad's Enter carries the same name, so both keys are grabbed.
      {"Enter", XK_Return, XK_KP_Enter, nullptr},
      {"Tab", XK_Tab, 0, nullptr},
      {"Escape", XK_Escape, 0, nullptr},
      {"`", XK_grave, 0, "TLDE"},
      {"-", XK_minus, 0, "AE11"},
      {"=", XK_equal, 0, "AE12"},
      {"[", XK_bracketleft, 0, "AD11"},
      {"]", XK_bracketright, 0, "AD12"},
      {";", XK_semicolon, 0, "AC10"},
      {"'", XK_apostrophe, 0, "AC11"},
      {",", XK_comma, 0, "AB08"},
      {".", XK_period, 0, "AB09"},
      {"/", XK_slash, 0, "AB10"},
      {"\\", XK_backslash, 0, "BKSL"},
      {"Up", XK_Up, 0, nullptr},
      {"Down", XK_Down, 0, nullptr},
      {"Left", XK_Left, 0, nullptr},
      {"Right", XK_Right, 0, nullptr},
      {"Home", XK_Home, 0, nullptr},
      {"End", XK_End, 0, nullptr},
      {"PageUp", XK_Prior, 0, nullptr},
      {"PageDown", XK_Next, 0, nullptr},
      {"Insert", XK_Insert, 0, nullptr},
      {"Delete", XK_Delete, 0, nullptr},
      {"Backspace", XK_BackSpace, 0, nullptr},
      {"NumpadAdd", XK_KP_Add, 0, nullptr},
      {"NumpadSubtract", XK_KP_Subtract, 0, nullptr},
      {"NumpadMultiply", XK_KP_Multiply, 0, nullptr},
      {"NumpadDivide", XK_KP_Divide, 0, nullptr},
      {"NumpadDecimal", XK_KP_Decimal, 0, nullptr},
  };
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') {
    return {{static_cast<KeySym>(XK_a + (name[0] - 'A'))}, kLetterPlaces[name[0] - 'A'], true};
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
    return {{static_cast<KeySym>(XK_0 + (name[0] - '0'))}, kDigitPlaces[name[0] - '0'], true};
  }
  if (name.size() >= 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    return {{static_cast<KeySym>(XK_F1 + std::atoi(std::string(name.substr(1)).c_str()) - 1)},
            nullptr};
  }
  if (name.size() == 7 && name.substr(0, 6) == "Numpad") {
    return {{static_cast<KeySym>(XK_KP_0 + (name[6] - '0'))}, nullptr};
  }
  for (const auto& n : kNamed) {
    if (n.name == name) {
      XKey k{{n.sym}, n.physical};
      if (n.alt) k.syms.push_back(n.alt);
      return k;
    }
  }
  return {};
}

// The key codes of a key on the current keymap. A key named by its place is
// found by its symbol only where the keyboard description names no keys; a key
// named by its symbol falls back to its place where the layout lacks the
// symbol.
std::vector<KeyCode> key_codes(Display* dpy, const XKey& key) {
  if (key.by_place) {
    if (KeyCode code = key_code_at(dpy, key.physical)) return {code};
  }
  std::vector<KeyCode> codes;
  for (KeySym sym : key.syms) {
    if (KeyCode code = XKeysymToKeycode(dpy, sym)) codes.push_back(code);
  }
  if (!codes.empty() || !key.physical || key.by_place) return codes;
  if (KeyCode code = key_code_at(dpy, key.physical)) codes.push_back(code);
  return codes;
}

// --- modifiers

struct ModMasks {
  unsigned control = ControlMask;
  unsigned shift = ShiftMask;
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
};

// Alt, Super and NumLock live on whichever ModN the server's map gives them.
ModMasks read_mod_masks(Display* dpy) {
  ModMasks m;
  m.alt = modifier_mask(dpy, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
  m.super = modifier_mask(dpy, {XK_Super_L, XK_Super_R}, Mod4Mask);
  m.num_lock = num_lock_mask(dpy);
  return m;
}

// Runs the requests and gives the first error code they caused.
template <class F>
int trapped(XConnection& conn, F&& requests) {
  (void)conn.sync();  // an earlier error is not theirs
  requests();
  return conn.sync();
}

// --- shared state: reached by the facility, its poll thread and the main-loop source

struct Registration {
  Shortcut shortcut;
  std::vector<KeyCode> codes;
  unsigned mods = 0;
  std::deque<ShortcutHandler> handlers;  // oldest first; the newest hears the key
};

struct Held {
  Shortcut shortcut;
  KeyCode code = 0;
  uint64_t seq = 0;
  ShortcutHandler handler;       // the one that heard the press also hears the release
  bool delivered = false;        // the press has been handled: its release may follow
  bool release_drained = false;  // the key's release event has been read already
};

struct Shared {
  std::unique_ptr<XConnection> conn;  // grabs and key events
  Display* dpy = nullptr;             // conn's
  int xkb_event = -1;                 // the keyboard extension's event code
  ModMasks masks;
  std::mutex grab_mu;  // one grab or ungrab sequence at a time

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<Registration> registrations;
  std::vector<Held> held;
  // Keys the poll found let go whose release event has not been drained yet:
  // a press queued before that event is auto-repeat of the hold that ended.
  std::vector<KeyCode> released_unseen;
  uint64_t next_seq = 1;
  bool stopping = false;
  // A paste's Control is or was down: a press that carries it came through the
  // grabs below. Cleared by the first drain that starts after they are gone:
  // the sync after the ungrab has queued every press they caught.
  bool control_added = false;
  bool control_live = false;        // the grabs are in place
  uint64_t control_grabs_gone = 0;  // how many times they went

  // Under grab_mu: the paste Controls down now, and the grabs made for them.
  int control_downs = 0;
  std::vector<Registration> control_grabs;

  unsigned lock_variants[4] = {};

  void ungrab(const Registration& r) {
    for (KeyCode code : r.codes) {
      for (unsigned lock : lock_variants) {
        XUngrabKey(dpy, code, r.mods | lock, DefaultRootWindow(dpy));
      }
    }
  }

  // Grabs every code of `r` with each lock variant; the first error, or Success.
  int grab_keys(const Registration& r) {
    const Window root = DefaultRootWindow(dpy);
    return trapped(*conn, [&] {
      for (KeyCode code : r.codes) {
        for (unsigned lock : lock_variants) {
          XGrabKey(dpy, code, r.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
        }
      }
    });
  }

  void on_press(const XKeyEvent& ev) {
    const unsigned state = ev.state & 0xff & ~(LockMask | masks.num_lock);
    ShortcutHandler handler;
    uint64_t seq = 0;
    {
      std::lock_guard lock(mu);
      auto held_with = [&](unsigned mods) {
        return std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
          return r.mods == mods &&
                 std::find(r.codes.begin(), r.codes.end(), ev.keycode) != r.codes.end();
        });
      };
      auto it = held_with(state);
      if (it == registrations.end() && control_added && (state & masks.control)) {
        it = held_with(state & ~masks.control);
      }
      if (it == registrations.end()) return;
      // Auto-repeat sends more presses while the key is held: one press counts.
      for (const auto& h : held) {
        if (h.shortcut == it->shortcut) return;
      }
      // Handled late (a busy loop), a repeat of a hold already let go.
      if (std::find(released_unseen.begin(), released_unseen.end(), ev.keycode) !=
          released_unseen.end()) {
        return;
      }
      handler = it->handlers.back();
      seq = next_seq++;
      held.push_back({it->shortcut, static_cast<KeyCode>(ev.keycode), seq, handler});
    }
    handler(ShortcutState::Pressed);
    // Only now may the poll hand out the release: it never overtakes its press.
    {
      std::lock_guard lock(mu);
      for (auto& h : held) {
        if (h.seq == seq) h.delivered = true;
      }
    }
    cv.notify_all();
  }

  void drain() {
    bool settle_control = false;
    uint64_t grabs_gone = 0;
    {
      std::lock_guard lock(mu);
      settle_control = control_added && !control_live;
      grabs_gone = control_grabs_gone;
    }
    bool remapped = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress) {
        on_press(ev.xkey);
      } else if (ev.type == KeyRelease) {
        std::lock_guard lock(mu);
        const auto code = static_cast<KeyCode>(ev.xkey.keycode);
        std::erase(released_unseen, code);
        for (auto& h : held) {
          if (h.code == code) h.release_drained = true;
        }
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        remapped = remapped || ev.xmapping.request == MappingKeyboard;
      } else if (ev.type == xkb_event) {
        const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(ev);
        if (xkb.xkb_type == XkbMapNotify) {
          XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
          remapped = true;
        } else if (xkb.xkb_type == XkbNewKeyboardNotify) {
          remapped = true;
        }
      }
      // Releases are found by the poll: a release event can be missed or be
      // auto-repeat's, the keyboard state cannot.
    }
    if (remapped) regrab();
    // Whatever the queue held of the holds that ended has been seen; a
    // release event that never came keeps no later press out.
    std::lock_guard lock(mu);
    released_unseen.clear();
    if (settle_control && !control_live && grabs_gone == control_grabs_gone) {
      control_added = false;
    }
  }

  // A new keymap (another layout, setxkbmap) may put a shortcut on other key
  // codes: each one whose codes moved is grabbed anew. A code another program
  // holds now stays with it, and the shortcut keeps the codes it could get.
  void regrab() {
    std::lock_guard grab(grab_mu);
    std::vector<Registration> now;
    {
      std::lock_guard lock(mu);
      for (const auto& r : registrations) now.push_back({r.shortcut, r.codes, r.mods, {}});
    }
    for (auto& r : now) {
      auto name = accelerator_key_name(r.shortcut.key);
      if (!name) continue;
      std::vector<KeyCode> codes = key_codes(dpy, x_key_for(*name));
      if (codes.empty() || codes == r.codes) continue;
      ungrab(r);
      std::vector<KeyCode> granted;
      for (KeyCode code : codes) {
        const Registration one{r.shortcut, {code}, r.mods, {}};
        if (grab_keys(one) == Success) {
          granted.push_back(code);
        } else {
          ungrab(one);
        }
      }
      std::lock_guard lock(mu);
      for (auto& live : registrations) {
        if (live.shortcut == r.shortcut) live.codes = granted;
      }
    }
    XSync(dpy, False);
  }

  // Grabs every shortcut without Control with it too (the first down), or lets
  // those grabs go (the last up). A combination another program holds is left
  // to it; one of our own shortcuts is never grabbed twice.
  void paste_control(bool down) {
    std::lock_guard grab(grab_mu);
    if (down && control_downs++ > 0) return;
    if (!down && (control_downs == 0 || --control_downs > 0)) return;
    const Window root = DefaultRootWindow(dpy);
    if (down) {
      {
        std::lock_guard lock(mu);
        for (const auto& r : registrations) {
          if (r.mods & masks.control) continue;
          const unsigned with = r.mods | masks.control;
          const bool taken = std::any_of(
              registrations.begin(), registrations.end(),
              [&](const Registration& o) { return o.mods == with && o.codes == r.codes; });
          if (!taken) control_grabs.push_back({r.shortcut, r.codes, with, {}});
        }
        control_added = !control_grabs.empty() || control_added;
        control_live = !control_grabs.empty();
      }
      if (control_grabs.empty()) return;
      (void)trapped(*conn, [&] {
        for (const auto& g : control_grabs) {
          for (KeyCode code : g.codes) {
            for (unsigned lock : lock_variants) {
              XGrabKey(dpy, code, g.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
            }
          }
        }
      });
      return;
    }
    if (control_grabs.empty()) return;
    for (const auto& g : control_grabs) ungrab(g);
    control_grabs.clear();
    XSync(dpy, False);
    {
      std::lock_guard lock(mu);
      control_live = false;
      ++control_grabs_gone;
    }
    g_main_context_wakeup(nullptr);
  }
};

// A main-loop source on the connection's descriptor that also sees the events
// Xlib has already queued (a sync reads them off the socket).
struct XSource {
  GSource base;
  std::shared_ptr<Shared>* shared;
  gpointer tag;
};

gboolean source_prepare(GSource* s, gint* timeout) {
  *timeout = -1;
  auto* src = reinterpret_cast<XSource*>(s);
  return XEventsQueued((*src->shared)->dpy, QueuedAlready) > 0;
}

gboolean source_check(GSource* s) {
  auto* src = reinterpret_cast<XSource*>(s);
  return (g_source_query_unix_fd(s, src->tag) & G_IO_IN) != 0 ||
         XEventsQueued((*src->shared)->dpy, QueuedAlready) > 0;
}

gboolean source_dispatch(GSource* s, GSourceFunc, gpointer) {
  auto* src = reinterpret_cast<XSource*>(s);
  std::shared_ptr<Shared> keep = *src->shared;
  keep->drain();
  return G_SOURCE_CONTINUE;
}

void source_finalize(GSource* s) {
  auto* src = reinterpret_cast<XSource*>(s);
  delete src->shared;
  src->shared = nullptr;
}

GSourceFuncs kSourceFuncs = {source_prepare,  source_check, source_dispatch,
                             source_finalize, nullptr,      nullptr};

class X11Hotkeys final : public HotkeyFacility {
 public:
  X11Hotkeys(std::shared_ptr<Shared> shared, std::unique_ptr<XConnection> poll,
             const std::shared_ptr<PasteCoordinator>& paste)
      : shared_(std::move(shared)), poll_(std::move(poll)) {
    auto* src = reinterpret_cast<XSource*>(g_source_new(&kSourceFuncs, sizeof(XSource)));
    src->shared = new std::shared_ptr<Shared>(shared_);
    src->tag = g_source_add_unix_fd(&src->base, ConnectionNumber(shared_->dpy), G_IO_IN);
    g_source_set_name(&src->base, "tavrine hotkeys");
    g_source_attach(&src->base, nullptr);
    source_ = &src->base;
    poll_thread_ = std::thread([this] { poll_loop(); });
    paste->on_paste_control(shared_, [weak = std::weak_ptr<Shared>(shared_)](bool down) {
      if (auto s = weak.lock()) s->paste_control(down);
    });
  }

  ~X11Hotkeys() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
    }
    shared_->cv.notify_all();
    poll_thread_.join();
    poll_.reset();

    {
      std::lock_guard grab(shared_->grab_mu);
      std::vector<Registration> all;
      {
        std::lock_guard lock(shared_->mu);
        all.swap(shared_->registrations);
        shared_->held.clear();
      }
      for (const auto& r : all) shared_->ungrab(r);
      XSync(shared_->dpy, False);
    }
    // A dispatch running on the loop thread keeps the connection until it ends.
    g_source_destroy(source_);
    g_source_unref(source_);
  }

  Result<Shortcut> parse_shortcut(const std::string& text) override {
    return parse_accelerator(text);
  }

  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    auto name = accelerator_key_name(shortcut.key);
    if (!name) return make_error("unknown key code " + std::to_string(shortcut.key));
    const std::string text = accelerator_text(shortcut);
    Shared& s = *shared_;
    std::lock_guard grab(s.grab_mu);
    {
      std::lock_guard lock(s.mu);
      for (auto& r : s.registrations) {
        if (r.shortcut == shortcut) {
          r.handlers.push_back(std::move(handler));
          return {};
        }
      }
    }

    Registration reg{shortcut, key_codes(s.dpy, x_key_for(*name)), mods_of(shortcut.modifiers), {}};
    if (reg.codes.empty()) {
      return make_error("the key " + text + " is not on this keyboard layout");
    }
    {
      std::lock_guard lock(s.mu);
      for (const auto& r : s.registrations) {
        for (KeyCode code : reg.codes) {
          if (r.mods == reg.mods && std::count(r.codes.begin(), r.codes.end(), code)) {
            return make_error("the key " + text + " is the same key as " +
                              accelerator_text(r.shortcut) + " on this keyboard layout");
          }
        }
      }
    }

    const int error = s.grab_keys(reg);
    if (error != Success) {
      // Some variants may have been granted before one was refused.
      s.ungrab(reg);
      XSync(s.dpy, False);
      wake_loop();
      if (error == BadAccess) {
        return make_error("the key " + text + " is already grabbed by another program");
      }
      return make_error("the key " + text + " could not be grabbed: " + s.conn->error_text(error));
    }
    reg.handlers.push_back(std::move(handler));
    {
      std::lock_guard lock(s.mu);
      s.registrations.push_back(std::move(reg));
    }
    wake_loop();
    return {};
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    Shared& s = *shared_;
    std::lock_guard grab(s.grab_mu);
    Registration gone;
    {
      std::lock_guard lock(s.mu);
      auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                             [&](const Registration& r) { return r.shortcut == shortcut; });
      if (it == s.registrations.end()) {
        return make_error("the shortcut " + accelerator_text(shortcut) + " is not registered");
      }
      it->handlers.pop_front();
      if (!it->handlers.empty()) return {};
      gone = std::move(*it);
      s.registrations.erase(it);
    }
    // A key held now still gets its release from the poll.
    s.ungrab(gone);
    XSync(s.dpy, False);
    wake_loop();
    return {};
  }

 private:
  unsigned mods_of(uint32_t modifiers) const {
    const ModMasks& m = shared_->masks;
    unsigned mods = 0;
    if (modifiers & kModControl) mods |= m.control;
    if (modifiers & kModAlt) mods |= m.alt;
    if (modifiers & kModShift) mods |= m.shift;
    if (modifiers & kModSuper) mods |= m.super;
    return mods;
  }

  // A sync may have queued events the descriptor no longer shows; let the
  // loop look at the queue again.
  void wake_loop() { g_main_context_wakeup(nullptr); }

  void poll_loop() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] {
        return s.stopping ||
               std::any_of(s.held.begin(), s.held.end(), [](const Held& h) { return h.delivered; });
      });
      if (s.cv.wait_for(lock, kReleasePoll, [&] { return s.stopping; })) return;
      // Only keys pressed before the query can be judged by it.
      const uint64_t judged = s.next_seq;
      lock.unlock();
      char keys[32] = {};
      XQueryKeymap(poll_->dpy(), keys);
      lock.lock();
      std::vector<ShortcutHandler> released;
      for (auto it = s.held.begin(); it != s.held.end();) {
        const bool down = keys[it->code / 8] & (1 << (it->code % 8));
        if (it->seq < judged && it->delivered && !down) {
          released.push_back(std::move(it->handler));
          if (!it->release_drained) s.released_unseen.push_back(it->code);
          it = s.held.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      for (auto& h : released) h(ShortcutState::Released);
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<XConnection> poll_;  // the poll thread's own connection
  GSource* source_ = nullptr;
  std::thread poll_thread_;
};

}  // namespace

Result<std::shared_ptr<HotkeyFacility>> make_x11_hotkeys(
    const std::shared_ptr<PasteCoordinator>& paste) {
  auto display = facility_display();
  if (!display) return make_error(display.error());
  const std::string& name = *display;
  auto conn = XConnection::open(name);
  if (!conn) return make_error(conn.error());
  Display* dpy = (*conn)->dpy();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
    return make_error(std::string("the X display \"") + name +
                      "\" lacks the keyboard extension (XKB)");
  }
  auto poll = XConnection::open(name);
  if (!poll) {
    return make_error(std::string("cannot open a second connection to the X display \"") + name +
                      "\"");
  }
  // Held keys then repeat as presses only, never as release-press pairs.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  // A new layout may move the keys: the grabs follow it.
  const unsigned keymap_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(dpy, XkbUseCoreKbd, keymap_events, keymap_events);

  auto shared = std::make_shared<Shared>();
  shared->dpy = dpy;
  shared->conn = std::move(*conn);
  shared->xkb_event = event;
  shared->masks = read_mod_masks(dpy);
  const unsigned num = shared->masks.num_lock;
  const unsigned variants[4] = {0, LockMask, num, LockMask | num};
  std::copy(std::begin(variants), std::end(variants), shared->lock_variants);
  return std::shared_ptr<HotkeyFacility>(
      std::make_shared<X11Hotkeys>(std::move(shared), std::move(*poll), paste));
}

}  // namespace tavrine::linux_shell
