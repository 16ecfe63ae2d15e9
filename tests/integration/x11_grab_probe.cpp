// Whether another client holds a passive grab on a key: our own grab of it is
// then refused with BadAccess. Tells the test when the program's hotkey is live.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {
bool g_refused = false;
int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_refused = true;
  return 0;
}
}  // namespace

namespace tavrine::e2e {

bool key_grabbed_elsewhere(const char* key) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "e2e: no X display\n");
    std::exit(2);
  }
  g_refused = false;
  auto old = XSetErrorHandler(on_error);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key));
  XGrabKey(d, code, 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  if (!g_refused) XUngrabKey(d, code, 0, DefaultRootWindow(d));
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return g_refused;
}

}  // namespace tavrine::e2e
