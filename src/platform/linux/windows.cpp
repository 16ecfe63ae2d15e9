// The windows: creation from their definitions, their signals, and the window
// operations, all on the event-loop thread.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "platform/linux/floating_tooltip.hpp"
#include "platform/linux/linux_shell.hpp"
#include "platform/linux/main_thread.hpp"

namespace tavrine::linux_shell {

namespace {

constexpr const char* kTestScriptVariable = "TAVRINE_TEST_SCRIPT";
constexpr const char* kTestWindowVariable = "TAVRINE_TEST_WINDOW";

gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
  // The window paints nothing of its own: what the page leaves is see-through.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// Without a compositing manager the X server shows what a transparent window
// leaves unpainted as black: the HUD would be a black bar even while it shows
// nothing. There the window's bounding shape follows what was painted (the
// pixels at least half opaque), read back from each frame. It is set on the X
// window directly, so that GDK still repaints the whole window and a page that
// painted nothing can paint again.
constexpr const char* kContentShapeKey = "tavrine-content-shape";

struct ContentShape {
  cairo_region_t* region = nullptr;  // physical pixels; null while unshaped
  ~ContentShape() {
    if (region) cairo_region_destroy(region);
  }
};

cairo_region_t* scaled(const cairo_region_t* logical, int scale) {
  cairo_region_t* out = cairo_region_create();
  const int n = cairo_region_num_rectangles(logical);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(logical, i, &r);
    r = {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    cairo_region_union_rectangle(out, &r);
  }
  return out;
}

// The pixels of this frame's paint inside clip (physical window coordinates)
// that are at least half opaque.
cairo_region_t* painted_in(cairo_surface_t* target, const cairo_region_t* clip) {
  cairo_rectangle_int_t box;
  cairo_region_get_extents(clip, &box);
  if (box.width <= 0 || box.height <= 0) return cairo_region_create();
  double dx = 0;
  double dy = 0;
  double sx = 1;
  double sy = 1;
  cairo_surface_get_device_offset(target, &dx, &dy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_surface_flush(target);
  // Read the target in its own pixels: offset and scale off for the copy.
  cairo_surface_set_device_offset(target, 0, 0);
  cairo_surface_set_device_scale(target, 1, 1);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.width, box.height);
  cairo_t* cr = cairo_create(image);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, target, -(box.x + dx), -(box.y + dy));
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_set_device_scale(target, sx, sy);
  cairo_surface_set_device_offset(target, dx, dy);
  cairo_region_t* painted = gdk_cairo_region_create_from_surface(image);
  cairo_surface_destroy(image);
  cairo_region_translate(painted, box.x, box.y);
  cairo_region_intersect(painted, clip);
  return painted;
}

void set_bounding_shape(GdkWindow* gdk, const cairo_region_t* region) {
  std::vector<XRectangle> rects;
  const int n = cairo_region_num_rectangles(region);
  rects.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                               static_cast<unsigned short>(r.width),
                               static_cast<unsigned short>(r.height)});
  }
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                          rects.data(), static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

// Runs after the window and its page have drawn the frame, before it is shown.
gboolean on_drawn_shape(GtkWidget* window, cairo_t* cr, gpointer) {
  auto* shape = static_cast<ContentShape*>(g_object_get_data(G_OBJECT(window), kContentShapeKey));
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!shape || !gdk || !GDK_IS_X11_WINDOW(gdk)) return FALSE;
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    if (shape->region) {
      XShapeCombineMask(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None,
                        ShapeSet);
      cairo_region_destroy(shape->region);
      shape->region = nullptr;
    }
    return FALSE;
  }
  GdkDrawingContext* context = gdk_cairo_get_drawing_context(cr);
  if (!context) return FALSE;
  const int scale = gdk_window_get_scale_factor(gdk);
  cairo_region_t* clip_logical = gdk_drawing_context_get_clip(context);
  if (!clip_logical) return FALSE;
  cairo_region_t* clip = scaled(clip_logical, scale);
  cairo_region_destroy(clip_logical);

  cairo_region_t* next = nullptr;
  if (shape->region) {
    next = cairo_region_copy(shape->region);
  } else {
    const cairo_rectangle_int_t all = {0, 0, gdk_window_get_width(gdk) * scale,
                                       gdk_window_get_height(gdk) * scale};
    next = cairo_region_create_rectangle(&all);
  }
  cairo_region_subtract(next, clip);
  cairo_region_t* painted = painted_in(cairo_get_target(cr), clip);
  cairo_region_union(next, painted);
  cairo_region_destroy(painted);
  cairo_region_destroy(clip);

  if (shape->region && cairo_region_equal(shape->region, next)) {
    cairo_region_destroy(next);
    return FALSE;
  }
  set_bounding_shape(gdk, next);
  if (shape->region) cairo_region_destroy(shape->region);
  shape->region = next;
  return FALSE;
}

// Painted on the CPU, WebKit copies each partial frame of a view into the
// view's backing store by blending it over what was there, so where a
// transparent page paints less than before (a pill that hides or shrinks, a
// disc that collapses, a fade to nothing) the old pixels stay. Only a new
// backing store starts clear, and WebKit makes one when the view's size
// changes. So once a transparent page's look has changed and settled, its view
// is given one more row and then its own size again: each size gets a store of
// its own, painted whole, and the window shows neither until the second is in.
//
// The page's changes are seen from a script world of the shell's own: DOM
// changes and the ends of transitions and animations, told at most once a
// frame and not while a transition is still running. A page that only
// animates (the bars while listening) tells nothing. The running transitions
// are counted from their events: document.getAnimations() would hand out an
// object for every animation the page ever ran, and WebKit keeps each one
// for the page's life (some 200 KB per dictation).
constexpr const char* kRepaintKey = "tavrine-repaint";
constexpr const char* kRepaintWorld = "tavrine-repaint";
constexpr const char* kRepaintHandler = "settled";
constexpr const char* kRepaintWatch = R"js((() => {
  let asked = false;
  const running = new Map();  // element -> the properties in transition
  const tell = () => {
    asked = false;
    for (const el of running.keys()) if (!el.isConnected) running.delete(el);
    if (running.size === 0) window.webkit.messageHandlers.settled.postMessage("");
  };
  const changed = () => {
    if (asked) return;
    asked = true;
    requestAnimationFrame(tell);
  };
  new MutationObserver(changed).observe(document,
    { subtree: true, childList: true, attributes: true, characterData: true });
  addEventListener("transitionrun", (e) => {
    if (!running.has(e.target)) running.set(e.target, new Set());
    running.get(e.target).add(e.propertyName);
  }, true);
  const ended = (e) => {
    const props = running.get(e.target);
    if (props && props.delete(e.propertyName) && props.size === 0) running.delete(e.target);
    changed();
  };
  addEventListener("transitionend", ended, true);
  addEventListener("transitioncancel", ended, true);
  for (const type of ["animationend", "animationcancel"]) addEventListener(type, changed, true);
})();)js";
// Resolves once the web process has sent the frame after the one being made
// when it was asked: by then the shell has taken that frame in.
constexpr const char* kTwoFrames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
// A page that stops drawing (its window hidden meanwhile) does not hold the
// window's updates longer than this.
constexpr guint kRepaintLimitMs = 1000;

struct Repaint {
  enum class Step { Idle, Grown, Restored };
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Step step = Step::Idle;
  bool again = false;  // the page changed during a pass, or while hidden
  GtkAllocation own{};
  GdkWindow* frozen = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint limit = 0;
  ~Repaint() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (limit) g_source_remove(limit);
    if (frozen) g_object_unref(frozen);
  }
};

void repaint_start(Repaint& r);

void repaint_finish(Repaint& r) {
  if (r.limit) g_source_remove(r.limit);
  r.limit = 0;
  if (r.frozen) {
    gdk_window_thaw_updates(r.frozen);
    g_object_unref(r.frozen);
    r.frozen = nullptr;
  }
  r.step = Repaint::Step::Idle;
  if (r.again) {
    r.again = false;
    repaint_start(r);
  }
}

void on_two_frames(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;  // the pass was ended, or its window is gone
  auto& r = *static_cast<Repaint*>(data);
  if (r.step == Repaint::Step::Grown) {
    gtk_widget_size_allocate(GTK_WIDGET(r.view), &r.own);
    r.step = Repaint::Step::Restored;
    webkit_web_view_call_async_javascript_function(r.view, kTwoFrames, -1, nullptr, kRepaintWorld,
                                                   nullptr, r.cancel, on_two_frames, &r);
  } else if (r.step == Repaint::Step::Restored) {
    repaint_finish(r);
  }
}

gboolean on_repaint_limit(gpointer data) {
  auto& r = *static_cast<Repaint*>(data);
  r.limit = 0;
  g_cancellable_cancel(r.cancel);
  g_object_unref(r.cancel);
  r.cancel = g_cancellable_new();
  if (r.step == Repaint::Step::Grown) gtk_widget_size_allocate(GTK_WIDGET(r.view), &r.own);
  repaint_finish(r);
  return G_SOURCE_REMOVE;
}

void repaint_start(Repaint& r) {
  if (r.step != Repaint::Step::Idle || !gtk_widget_get_mapped(r.window)) {
    r.again = true;
    return;
  }
  GdkWindow* gdk = gtk_widget_get_window(r.window);
  if (gdk) {
    gdk_window_freeze_updates(gdk);
    r.frozen = GDK_WINDOW(g_object_ref(gdk));
  }
  gtk_widget_get_allocation(GTK_WIDGET(r.view), &r.own);
  GtkAllocation grown = r.own;
  grown.height += 1;
  gtk_widget_size_allocate(GTK_WIDGET(r.view), &grown);
  r.step = Repaint::Step::Grown;
  r.limit = g_timeout_add(kRepaintLimitMs, on_repaint_limit, &r);
  webkit_web_view_call_async_javascript_function(r.view, kTwoFrames, -1, nullptr, kRepaintWorld,
                                                 nullptr, r.cancel, on_two_frames, &r);
}

void on_page_settled(GtkWidget* window, JSCValue*, WebKitUserContentManager*) {
  if (auto* r = static_cast<Repaint*>(g_object_get_data(G_OBJECT(window), kRepaintKey))) {
    repaint_start(*r);
  }
}

// A change made while the window was hidden is put right when it shows.
void on_repaint_map(GtkWidget* window, gpointer) {
  auto* r = static_cast<Repaint*>(g_object_get_data(G_OBJECT(window), kRepaintKey));
  if (r && r->again && r->step == Repaint::Step::Idle) {
    r->again = false;
    repaint_start(*r);
  }
}

void watch_for_repaint(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* content) {
  auto* r = new Repaint;
  r->window = window;
  r->view = view;
  g_object_set_data_full(G_OBJECT(window), kRepaintKey, r,
                         [](gpointer p) { delete static_cast<Repaint*>(p); });
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kRepaintWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRepaintWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-received::") + kRepaintHandler;
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_page_settled), window,
                          G_CONNECT_SWAPPED);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kRepaintHandler,
                                                                       kRepaintWorld);
  g_signal_connect(window, "map", G_CALLBACK(on_repaint_map), nullptr);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->window_moved(*w);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->window_focus_changed(*w, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->window_focus_changed(*w, false);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->shell->window_close_requested(*w)) {
    LinuxShell* shell = w->shell;
    shell->forget_window(std::string(w->label));  // w is gone after this
  }
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    w->last_press = PressInfo{event->button, event->time};
  }
  return FALSE;
}

// A floating window follows the pointer itself: no window manager moves it.
// The press's implicit grab brings the motion and the release here, wherever
// the pointer goes.
gboolean on_drag_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->drag) return FALSE;
  if (!(event->state & (GDK_BUTTON1_MASK << (w->drag->button - 1)))) {
    w->drag.reset();  // let go where we did not see it
    return FALSE;
  }
  gtk_window_move(w->window, static_cast<int>(event->x_root) - w->drag->dx,
                  static_cast<int>(event->y_root) - w->drag->dy);
  return FALSE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->drag && event->button == w->drag->button) w->drag.reset();
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Pages come only from the embedded assets; anything else is never loaded.
  if (uri && page::is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->shell->page_committed(*w);
  if (event == WEBKIT_LOAD_FINISHED) w->shell->page_loaded(*w);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  std::fprintf(stderr, "web process of window %s ended (%s); reloading its page\n",
               w->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  w->shell->page_committed(*w);
  webkit_web_view_load_uri(view, page::page_uri(w->def.page).c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_page_message(*w, value, reply);
  return TRUE;
}

void on_test_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  std::string line;
  if (error) {
    line = std::string("error: ") + error->message;
    g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    line = json ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "test script: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string test_window_label() {
  const char* label = std::getenv(kTestWindowVariable);
  return label && *label ? label : "main";
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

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
      if (!XGetWindowAttributes(dpy, *it, &a) || a.map_state != IsViewable ||
          a.override_redirect) {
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

void keep_on_top(GtkWidget* window) {
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  auto* k = new KeepOnTop;
  k->window = window;
  gdk_window_add_filter(root, on_root_event, k);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* k = static_cast<KeepOnTop*>(data);
                     gdk_window_remove_filter(
                         gdk_screen_get_root_window(gtk_widget_get_screen(w)), on_root_event, k);
                     if (k->idle) g_source_remove(k->idle);
                     delete k;
                   }),
                   k);
}

// The toplevel as the definition has it; a transparent one gets an RGBA visual,
// is cleared before each draw and keeps its input shape to what is painted.
GtkWidget* new_toplevel(const WindowDefinition& def) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, def.title.c_str());
  // The role names the window by its label for the desktop and for tests.
  gtk_window_set_role(win, def.label.c_str());
  gtk_window_set_decorated(win, def.decorated);
  gtk_window_set_deletable(win, def.closable);
  gtk_window_set_keep_above(win, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
  // Showing never takes the focus; focus_window asks for it.
  gtk_window_set_focus_on_map(win, FALSE);
  if (!def.focusable) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (def.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (def.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (rgba) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw_clear), nullptr);
    g_object_set_data_full(G_OBJECT(window), kContentShapeKey, new ContentShape,
                           [](gpointer p) { delete static_cast<ContentShape*>(p); });
    g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn_shape), nullptr);
    // A compositor that starts or stops changes what the shape has to be.
    g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                            G_CALLBACK(gtk_widget_queue_draw), window, G_CONNECT_SWAPPED);
  }
  if (floats(def)) {
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    keep_on_top(window);
  }
  return window;
}

// The view's own content manager: the page internals script and the bridge's
// message handler, whose calls are then known by their window.
WebKitUserContentManager* new_content_manager(ShellWindow* w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      page::internals_script(w->def.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal =
      "script-message-with-reply-received::" + std::string(page::kMessageHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(page::kMessageHandler).c_str(), nullptr);
  return content;
}

// WebKit zooms a page by the font DPI over 96 (Xft.dpi, a desktop's large
// text), which inside a window of fixed size cuts the page off: such a page
// is zoomed back to its own size, now and whenever the DPI changes. (A scale
// factor, GDK_SCALE, is no zoom and stays as it is.)
void unzoom(WebKitWebView* view) {
  const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(view)));
  webkit_web_view_set_zoom_level(view, dpi > 0 ? 96.0 / dpi : 1.0);
}

void keep_unzoomed(WebKitWebView* view) {
  unzoom(view);
  g_signal_connect_object(
      gtk_widget_get_screen(GTK_WIDGET(view)), "notify::resolution",
      G_CALLBACK(+[](GdkScreen*, GParamSpec*, gpointer v) { unzoom(WEBKIT_WEB_VIEW(v)); }), view,
      GConnectFlags(0));
}

// A window manager that frames a window takes the frame's input shape from
// the window when the shape changes; one set before the window was first
// shown (the idle HUD's) would leave the frame catching every click. So the
// shape is set once more whenever the window is mapped.
gboolean on_map_shape(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->ignores_cursor) return FALSE;
  gtk_widget_input_shape_combine_region(window, nullptr);
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, empty);
  cairo_region_destroy(empty);
  return FALSE;
}

// The web view's own menu (back, forward, reload) belongs to no page here.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

void connect_window_signals(GtkWidget* window, GtkWidget* view, ShellWindow* w) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_shape), w);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), w);
  if (floats(w->def)) {
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_drag_release), w);
    keep_tooltips_beside(window, view);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
}

}  // namespace

std::unique_ptr<ShellWindow> make_window(LinuxShell& shell, const WindowDefinition& def,
                                         WebKitWebContext* web_context, WebKitSettings* settings,
                                         WebKitWebView* related) {
  auto w = std::make_unique<ShellWindow>();
  w->shell = &shell;
  w->label = def.label;
  w->def = def;
  GtkWidget* window = new_toplevel(def);
  w->window = GTK_WINDOW(window);
  WebKitUserContentManager* content = new_content_manager(w.get());

  // Related views share the first view's web process.
  GtkWidget* view =
      related
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content, "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                    "user-content-manager", content, "settings", settings,
                                    nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  if (def.transparent) {
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    watch_for_repaint(window, w->view, content);
  }
  g_object_unref(content);

  // A fixed window takes its size from its content, so the view asks for it.
  const int width = static_cast<int>(def.width);
  const int height = static_cast<int>(def.height);
  if (def.resizable) {
    gtk_window_set_default_size(w->window, width, height);
  } else {
    gtk_widget_set_size_request(view, width, height);
  }
  gtk_window_set_resizable(w->window, def.resizable);

  if (!def.resizable) keep_unzoomed(w->view);

  connect_window_signals(window, view, w.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(w->view, page::page_uri(def.page).c_str());
  return w;
}

Result<void> LinuxShell::create_windows() {
  const std::string& id = context_.description.identifier;
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  // WebKit's memory-pressure monitor wakes every second or so to read the
  // system's memory figures, for the life of the process (about 1 % of a core
  // on a busy machine, bench/shell_cost.sh); four small pages gain nothing
  // from the releases it asks for.
  set_engine_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The pages run a few lines of script per event: JavaScriptCore's
  // optimising compiler and its compiler threads buy them nothing and cost the
  // web process about 4 MB. The baseline compiler stays: with no compiler at
  // all (JavaScriptCore's interpreter-only mode) every frame of the listening
  // bars cost the web process more, about 5 % of a core (bench/shell_cost.sh).
  set_engine_variable("JSC_useDFGJIT", "0");
  set_engine_variable("JSC_useConcurrentJIT", "0");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Four small local pages: no page cache, no prefetching.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_, context_.assets);

  web_settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings_, context_.description.web_inspector);
  // Four small pages that stay up for the process's life: painting them on the
  // CPU costs less memory than GPU compositing (about 65 MB less in the web
  // process, measured by bench/startup.sh) and depends on no GL driver. The
  // transparent pages get fresh backing stores when they paint less (make_window).
  webkit_settings_set_hardware_acceleration_policy(web_settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("TAVRINE_PAGE_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings_, TRUE);
  }

  if (GdkPixbuf* icon = icon_pixbuf(context_.description.window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  WebKitWebView* first = nullptr;
  for (const WindowDefinition& def : context_.description.windows) {
    if (!def.created_at_start) continue;
    if (find_window(def.label)) return make_error("two windows have the label `" + def.label + "`");
    auto w = make_window(*this, def, web_context_, web_settings_, first);
    if (!first) first = w->view;
    ShellWindow& ref = *w;
    windows_.emplace(def.label, std::move(w));
    if (def.visible_at_start) {
      show_now(ref);
      if (def.focused_at_start) focus_now(ref);
    }
  }
  return {};
}

void LinuxShell::forget_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::unique_ptr<ShellWindow> w = std::move(it->second);
  windows_.erase(it);
  bus_.forget_page(w->label);
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
  gtk_widget_destroy(GTK_WIDGET(w->window));
  // With its last window closed the program has nothing left to show.
  if (windows_.empty()) exit_app(0);
}

int LinuxShell::scale_of(ShellWindow& w) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
}

void LinuxShell::show_now(ShellWindow& w) {
  gtk_widget_show(GTK_WIDGET(w.window));
  // Where no window manager keeps a window above (or none runs), showing it
  // again brings it over what was opened meanwhile.
  if (!w.def.always_on_top) return;
  if (floats(w.def)) {
    place_above_others(GTK_WIDGET(w.window));
  } else if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
    gdk_window_raise(gdk);
  }
}

void LinuxShell::hide_now(ShellWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); }

void LinuxShell::focus_now(ShellWindow& w) {
  if (!w.def.focusable) return;
  gtk_widget_show(GTK_WIDGET(w.window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  // A real timestamp keeps the window manager's focus-stealing guard from refusing.
  const guint32 time = gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w.window, time);
}

void LinuxShell::move_now(ShellWindow& w, PhysicalPosition pos) {
  const int s = scale_of(w);
  gtk_window_move(w.window, pos.x / s, pos.y / s);
}

void LinuxShell::ignore_cursor_now(ShellWindow& w, bool ignore) {
  w.ignores_cursor = ignore;
  // An empty input shape lets every pointer event through to what lies below.
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), ignore ? empty : nullptr);
  cairo_region_destroy(empty);
}

Result<void> LinuxShell::start_drag_now(ShellWindow& w) {
  if (!w.last_press) return make_error("no mouse press in the window to drag from");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return make_error("the window cannot be dragged now");
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  const guint button = w.last_press->button;
  if (button < 1 || button > 5 || !(mask & (GDK_BUTTON1_MASK << (button - 1)))) {
    return make_error("the mouse button is no longer held");
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (floats(w.def)) {
    int wx = 0, wy = 0;
    gtk_window_get_position(w.window, &wx, &wy);
    w.drag = ShellWindow::Drag{button, x - wx, y - wy};
    return {};
  }
  gtk_window_begin_move_drag(w.window, static_cast<int>(button), x, y, w.last_press->time);
  return {};
}

PhysicalPosition LinuxShell::outer_position_now(ShellWindow& w) {
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  const int s = scale_of(w);
  return {x * s, y * s};
}

PhysicalPosition LinuxShell::inner_position_now(ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) return outer_position_now(w);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int s = scale_of(w);
  return {x * s, y * s};
}

void LinuxShell::window_moved(ShellWindow& w) {
  const PhysicalPosition pos = outer_position_now(w);
  if (w.last_position == pos) return;  // a resize, or the same place again
  w.last_position = pos;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Moved;
  ev.position = pos;
  auto handlers = w.handlers;
  for (auto& h : handlers) h(ev);
  const std::string event(page::kWindowMoved);
  deliver(bus_.emit_to(EventTarget::window(w.label), event), event,
          page::position_json(pos.x, pos.y));
}

void LinuxShell::window_focus_changed(ShellWindow& w, bool focused) {
  if (w.focused == focused) return;
  w.focused = focused;
  WindowEvent ev;
  ev.kind = focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred;
  auto handlers = w.handlers;
  for (auto& h : handlers) h(ev);
  const std::string event(focused ? page::kWindowFocus : page::kWindowBlur);
  deliver(bus_.emit_to(EventTarget::webview_window(w.label), event), event, Json(focused));
}

bool LinuxShell::window_close_requested(ShellWindow& w) {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  auto handlers = w.handlers;
  for (auto& h : handlers) h(ev);
  return ev.close_prevented;
}

void LinuxShell::page_committed(ShellWindow& w) {
  // A new document starts without listeners; the old one's handlers are gone.
  bus_.forget_page(w.label);
}

void LinuxShell::page_loaded(ShellWindow& w) {
  if (!w.loaded_once) {
    w.loaded_once = true;
    // Start-up (the context, the pages served and set up) leaves freed heap
    // behind in this process: once every page is in, it goes back.
    const bool all = std::all_of(windows_.begin(), windows_.end(),
                                 [](const auto& entry) { return entry.second->loaded_once; });
    if (all) {
      g_idle_add(
          [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  }
  if (w.test_script_ran || !std::getenv(kTestScriptVariable)) return;
  if (w.label != test_window_label()) return;
  w.test_script_ran = true;
  run_test_script(w);
}

void LinuxShell::run_test_script(ShellWindow& w) {
  const char* path = std::getenv(kTestScriptVariable);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "test script: error: cannot read %s\n", path);
    std::fflush(stderr);
    return;
  }
  // The file is the body of an async function; its awaited result is printed.
  // WebKit reports the load finished while the document may still be
  // "interactive", before its module scripts ran: the body waits for the load event.
  const std::string body =
      "if (document.readyState !== 'complete') await new Promise((resolve) => "
      "window.addEventListener('load', resolve, { once: true }));\n" +
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  webkit_web_view_call_async_javascript_function(
      w.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      "tavrine-test-script", nullptr, on_test_script_done, nullptr);
}

}  // namespace tavrine::linux_shell
