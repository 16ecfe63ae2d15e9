// The floating windows (the HUD, the button) above every program.
#include <gdk/gdkx.h>

#include <algorithm>
#include <unordered_map>

#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

// A window kept above all others that never takes the focus nor has a frame
// (the HUD, the button) is left to no window manager: some put a focused
// fullscreen program over every window they manage, keep-above or not, while
// unmanaged windows stay above what they manage.
bool floats(const WindowDefinition& def) {
  return def.always_on_top && !def.focusable && !def.decorated;
}

// A window manager may still raise a window it manages over the unmanaged
// ones (xfwm4 does so with a focused fullscreen program), and without one any
// window opened later covers ours. A floating window then puts itself back
// just above the topmost window of an ordinary program: over every program,
// yet under any unmanaged window above them (a screen locker, which must not
// show the HUD's text, or another program's menu).
void place_above_others(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Window ours = GDK_WINDOW_XID(gdk);
  // Windows may go away meanwhile: their errors mean nothing here.
  gdk_x11_display_error_trap_push(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
    // Bottom first: the topmost ordinary window above ours, if any.
    const auto end = children + n;
    const auto at_ours = std::find(children, end, ours);
    for (auto it = end; at_ours != end && it-- > at_ours + 1;) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, *it, &a) || a.map_state != IsViewable || a.override_redirect) {
        continue;
      }
      XWindowChanges changes{};
      changes.sibling = *it;
      changes.stack_mode = Above;
      XConfigureWindow(dpy, ours, CWSibling | CWStackMode, &changes);
      break;
    }
  }
  if (children) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(display);
}

namespace {

struct KeepOnTop {
  GtkWidget* window = nullptr;
  guint idle = 0;
  // Each root child's sibling below it, as last seen: a configure that keeps
  // it is a move or a resize, which stacks nothing anew.
  std::unordered_map<Window, Window> below;
};

gboolean restack_floating(gpointer data) {
  auto* k = static_cast<KeepOnTop*>(data);
  k->idle = 0;
  GdkWindow* gdk = gtk_widget_get_window(k->window);
  if (gdk && gdk_window_is_visible(gdk)) place_above_others(k->window);
  return G_SOURCE_REMOVE;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* e = static_cast<XEvent*>(xevent);
  auto* k = static_cast<KeepOnTop*>(data);
  GdkWindow* gdk = gtk_widget_get_window(k->window);
  if (!gdk) return GDK_FILTER_CONTINUE;
  switch (e->type) {
    case ConfigureNotify: {
      if (e->xconfigure.window == GDK_WINDOW_XID(gdk)) return GDK_FILTER_CONTINUE;
      auto [at, fresh] = k->below.try_emplace(e->xconfigure.window, e->xconfigure.above);
      if (!fresh && at->second == e->xconfigure.above) return GDK_FILTER_CONTINUE;
      at->second = e->xconfigure.above;
      break;
    }
    case MapNotify:
      break;
    case DestroyNotify:
      k->below.erase(e->xdestroywindow.window);
      return GDK_FILTER_CONTINUE;
    case ReparentNotify:  // framed: no longer the root's child
      k->below.erase(e->xreparent.window);
      return GDK_FILTER_CONTINUE;
    default:
      return GDK_FILTER_CONTINUE;
  }
  if (!k->idle) k->idle = g_idle_add(restack_floating, k);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void keep_on_top(GtkWidget* window) {
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  auto* k = new KeepOnTop;
  k->window = window;
  gdk_window_add_filter(root, on_root_event, k);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* k = static_cast<KeepOnTop*>(data);
                     gdk_window_remove_filter(gdk_screen_get_root_window(gtk_widget_get_screen(w)),
                                              on_root_event, k);
                     if (k->idle) g_source_remove(k->idle);
                     delete k;
                   }),
                   k);
}

}  // namespace tavrine::linux_shell
