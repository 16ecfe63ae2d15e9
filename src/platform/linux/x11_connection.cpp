#include "platform/linux/x11_connection.hpp"

#include <X11/keysym.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>  // XESetWireToError: errors of one connection
#undef min
#undef max

namespace tavrine::linux_shell {

namespace {

std::mutex g_errors_mu;
std::map<Display*, int> g_errors;  // the first error not yet taken, or Success

// Runs inside Xlib with the connection locked, for every error of the
// connection: the conversion of its wire form, which Xlib asks before any
// handler. False keeps the error from the process's handler.
Bool record_error(Display* dpy, XErrorEvent*, xError* err) {
  std::lock_guard lock(g_errors_mu);
  auto it = g_errors.find(dpy);
  if (it != g_errors.end() && it->second == Success) it->second = err->errorCode;
  return False;
}

}  // namespace

Result<std::string> facility_display() {
  XInitThreads();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return make_error("no X display: DISPLAY is not set");
  return std::string(name);
}

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& name) {
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return make_error("cannot open the X display \"" + name + "\"");
  {
    std::lock_guard lock(g_errors_mu);
    g_errors[dpy] = Success;
  }
  // An extension's hook (XESetError) would see only the errors of a request
  // whose reply is awaited, not those a sync brings in.
  for (int code = 1; code < 256; ++code) XESetWireToError(dpy, code, record_error);
  return std::unique_ptr<XConnection>(new XConnection(dpy));
}

XConnection::~XConnection() {
  XCloseDisplay(dpy_);
  std::lock_guard lock(g_errors_mu);
  g_errors.erase(dpy_);
}

int XConnection::sync() {
  XSync(dpy_, False);
  std::lock_guard lock(g_errors_mu);
  return std::exchange(g_errors[dpy_], Success);
}

std::string XConnection::error_text(int code) {
  char text[160] = {};
  XGetErrorText(dpy_, code, text, sizeof text);
  return text;
}

unsigned modifier_mask(Display* dpy, std::initializer_list<KeySym> syms, unsigned fallback) {
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return fallback;
  unsigned found = 0;
  for (KeySym sym : syms) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    if (!code) continue;
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex && !found; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[mod * map->max_keypermod + i] == code) {
          found = 1u << mod;
          break;
        }
      }
    }
    if (found) break;
  }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

unsigned num_lock_mask(Display* dpy) { return modifier_mask(dpy, {XK_Num_Lock}, Mod2Mask); }

KeyCode key_code_at(XkbDescPtr xkb, std::string_view name) {
  if (!xkb || !xkb->names || !xkb->names->keys) return 0;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const std::string_view key(xkb->names->keys[code].name, XkbKeyNameLength);
    if (key.substr(0, key.find('\0')) == name) return static_cast<KeyCode>(code);
  }
  return 0;
}

KeyCode key_code_at(Display* dpy, std::string_view name) {
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  KeyCode code = 0;
  if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success) code = key_code_at(xkb, name);
  XkbFreeKeyboard(xkb, 0, True);
  return code;
}

}  // namespace tavrine::linux_shell
