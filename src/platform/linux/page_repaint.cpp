// Fresh backing stores for a transparent page that painted less than before.
#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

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

}  // namespace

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

}  // namespace tavrine::linux_shell
