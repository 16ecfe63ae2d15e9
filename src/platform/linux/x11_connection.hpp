#pragma once
// X connections of our own and the lookups the hotkey and the keyboard share.
// Errors are caught by a hook of each connection alone: Xlib's error handler is
// one per process (GDK's), and swapping it from another thread races GDK's own
// traps.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrine::linux_shell {

// The display our facilities connect to ($DISPLAY), with Xlib made ready for
// connections used from more than one thread.
Result<std::string> facility_display();

class XConnection {
 public:
  static Result<std::unique_ptr<XConnection>> open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* dpy() const { return dpy_; }

  // Waits until the server has handled every request; gives the first error
  // they caused since the last sync, or Success.
  int sync();
  std::string error_text(int code);

 private:
  explicit XConnection(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
};

// The ModN mask the modifier map gives any of these keys, else `fallback`.
unsigned modifier_mask(Display* dpy, std::initializer_list<KeySym> syms, unsigned fallback);
// NumLock's mask; Mod2, where it usually is, when the map has no NumLock key.
unsigned num_lock_mask(Display* dpy);

// The key at an XKB key name ("AB04": a key's place on a US keyboard), from a
// description whose names are loaded; 0 where it names no such key.
KeyCode key_code_at(XkbDescPtr xkb, std::string_view name);
// The same, read afresh from the server.
KeyCode key_code_at(Display* dpy, std::string_view name);

}  // namespace tavrine::linux_shell
