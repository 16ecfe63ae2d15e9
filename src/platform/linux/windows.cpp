// The windows: creation from their definitions, their signals, and the window
// operations, all on the event-loop thread.
// Each part a window needs beside (its shape, repaints, staying above, drags,
// zoom, tooltips) is in a file of its own, named in window_parts.hpp.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_shell.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

// Each definition becomes a GTK toplevel holding one WebKit view, and the signals of both lead
// back into the shell. The callbacks get a raw ShellWindow pointer as their data and pass it to
// the shell's members, which compare it with the state kept in the window, run its handlers and
// send an event to the pages through the bus. The map windows_ owns the windows, so a window's
// handlers have to be disconnected before its object is freed, as forget_window does. Positions
// are physical pixels at this interface and are converted to GTK's logical ones by the scale
// factor.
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
  // True means a handler prevented the close, and the window stays as it is.
  if (!w->shell->window_close_requested(*w)) {
    // The shell pointer and a copy of the label are taken first, so the call leans on nothing
    // inside the object it frees.
    LinuxShell* shell = w->shell;
    shell->forget_window(std::string(w->label));  // w is gone after this
  }
  // TRUE stops GTK's default, which would destroy the window: it was either kept on purpose or has
  // been destroyed already.
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // GDK sends a double click's second press once more as GDK_2BUTTON_PRESS; only the plain presses
  // are recorded.
  if (event->type == GDK_BUTTON_PRESS) {
    w->last_press = PressInfo{event->button, event->time};
  }
  // FALSE lets the press travel on to the page.
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // A response decision is another type than the navigation decision cast to below, so it has to
  // leave here; FALSE hands it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // A link or script asking for a new window gets none, whatever its address.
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
  // Committed comes before finished in each load, so the old page's listeners are dropped before
  // page_loaded runs. WebKit reports finished after a failed load too.
  if (event == WEBKIT_LOAD_COMMITTED) w->shell->page_committed(*w);
  if (event == WEBKIT_LOAD_FINISHED) w->shell->page_loaded(*w);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  std::fprintf(stderr, "web process of window %s ended (%s); reloading its page\n",
               w->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  // The listeners went with the process, so they are dropped now instead of waiting for the new
  // load to commit, which drops them again harmlessly.
  w->shell->page_committed(*w);
  webkit_web_view_load_uri(view, page::page_uri(w->def.page).c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_page_message(*w, value, reply);
  // TRUE tells WebKit the message is handled; the answer itself goes through the reply object.
  return TRUE;
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  // Four bytes per pixel are needed: a 32 by 32 icon takes 4096. The product is computed in
  // size_t, so large dimensions do not wrap in a narrower type. An empty or short icon gives null;
  // otherwise the caller owns the pixbuf.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  // The bytes are copied, so the pixbuf does not depend on the definition staying alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// The toplevel as the definition has it; a transparent one gets an RGBA visual,
// is cleared before each draw and, without a compositor, takes the bounding
// shape of what is painted.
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
  // This precedes the realize below because a widget's visual has to be chosen before its
  // GdkWindow is created.
  if (def.transparent) make_see_through(window);
  if (floats(def)) {
    // The GdkWindow exists only once the widget is realized, and override-redirect has to be set
    // before the window is first mapped for the window manager to leave it alone.
    gtk_widget_realize(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
    keep_on_top(window);
  }
  return window;
}

// The view's own content manager: the page internals script and the bridge's
// message handler, whose calls are then known by their window.
WebKitUserContentManager* new_content_manager(ShellWindow* w) {
  // The caller receives the one reference and has to drop it after the view has taken its own.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      page::internals_script(w->def.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal =
      "script-message-with-reply-received::" + std::string(page::kMessageHandler);
  // Connected before the name is registered, so no message can arrive without a listener.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(page::kMessageHandler).c_str(), nullptr);
  return content;
}

// The web view's own menu (back, forward, reload) belongs to no page here.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

void connect_window_signals(GtkWidget* window, GtkWidget* view, ShellWindow* w) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  keep_input_shape(window, w);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), w);
  if (floats(w->def)) {
    follow_drags(view, w);
    keep_tooltips_beside(window, view);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
}

}  // namespace

// The window comes back hidden, with its page already loading. Callbacks keep the address of the
// heap object, which stays the same when the unique_ptr is moved into the map.
std::unique_ptr<ShellWindow> make_window(LinuxShell& shell, const WindowDefinition& def,
                                         WebKitWebContext* web_context, WebKitSettings* settings,
                                         WebKitWebView* related) {
  auto w = std::make_unique<ShellWindow>();
  w->shell = &shell;
  w->label = def.label;
  // Has to be set before new_content_manager and connect_window_signals, which read the definition
  // through w.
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
    // Alpha 0 lets the toplevel show through; WebKit's own background is opaque.
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    watch_for_repaint(window, w->view, content);
  }
  // The view holds its own reference by now; the window's later teardown reaches the manager
  // through the view.
  g_object_unref(content);

  // A fixed window takes its size from its content, so the view asks for it.
  const int width = static_cast<int>(def.width);
  const int height = static_cast<int>(def.height);
  // A default size is only where a resizable window starts. A fixed one shrinks to what its child
  // requests, so a 400 by 300 definition has the view request exactly that.
  if (def.resizable) {
    gtk_window_set_default_size(w->window, width, height);
  } else {
    gtk_widget_set_size_request(view, width, height);
  }
  gtk_window_set_resizable(w->window, def.resizable);

  if (!def.resizable) keep_unzoomed(w->view);

  // Connected before the load starts, so the first page also passes the policy check and has its
  // commit and finish seen.
  connect_window_signals(window, view, w.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(w->view, page::page_uri(def.page).c_str());
  return w;
}

Result<void> LinuxShell::create_windows() {
  web_context_ = new_web_context(context_.description.identifier, context_.assets);
  web_settings_ = new_web_settings(context_.description.web_inspector);
  if (GdkPixbuf* icon = icon_pixbuf(context_.description.window_icon)) {
    gtk_window_set_default_icon(icon);
    // GTK keeps its own reference to the default icon.
    g_object_unref(icon);
  }

  // Null for the first window made, which therefore gets the web context; every later one is
  // related to that first view.
  WebKitWebView* first = nullptr;
  for (const WindowDefinition& def : context_.description.windows) {
    if (!def.created_at_start) continue;
    // Checked before anything is built. Of two definitions labelled `main`, the second fails here,
    // while windows made earlier stay in the map. Definitions not created at start are skipped
    // above and take no part in the check.
    if (find_window(def.label)) return make_error("two windows have the label `" + def.label + "`");
    auto w = make_window(*this, def, web_context_, web_settings_, first);
    if (!first) first = w->view;
    // Taken before the move, which leaves w null while the object itself stays in place.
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
  // An unknown label, or one already forgotten, does nothing.
  if (it == windows_.end()) return;
  // Taken out of the map first: lookups by label no longer find the window while it is torn down,
  // yet the object lives until this function returns.
  std::unique_ptr<ShellWindow> w = std::move(it->second);
  windows_.erase(it);
  bus_.forget_page(w->label);
  // Destroying a window can emit signals, so the handlers carrying this pointer go first. The
  // content manager is reached through the view and so also has to be handled before the destroy.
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
  // A floating window bypasses the window manager and has its own way of being placed above;
  // another one is raised through its GdkWindow, which exists once it has been shown.
  if (floats(w.def)) {
    place_above_others(GTK_WIDGET(w.window));
  } else if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
    gdk_window_raise(gdk);
  }
}

void LinuxShell::hide_now(ShellWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); }

void LinuxShell::focus_now(ShellWindow& w) {
  // A window that cannot take the focus is not even shown by this call.
  if (!w.def.focusable) return;
  // Shown first, so that there is a GdkWindow to ask the server's time with.
  gtk_widget_show(GTK_WIDGET(w.window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  // A real timestamp keeps the window manager's focus-stealing guard from refusing.
  const guint32 time = gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w.window, time);
}

void LinuxShell::move_now(ShellWindow& w, PhysicalPosition pos) {
  const int s = scale_of(w);
  // The division drops the remainder: at scale 2, x = 301 moves to logical 150 and reads back as
  // 300.
  gtk_window_move(w.window, pos.x / s, pos.y / s);
}

PhysicalPosition LinuxShell::outer_position_now(ShellWindow& w) {
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  const int s = scale_of(w);
  return {x * s, y * s};
}

PhysicalPosition LinuxShell::inner_position_now(ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  // An unmapped window has no meaningful origin on the screen yet, so the outer position stands
  // in.
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) return outer_position_now(w);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int s = scale_of(w);
  return {x * s, y * s};
}

void LinuxShell::window_moved(ShellWindow& w) {
  const PhysicalPosition pos = outer_position_now(w);
  if (w.last_position == pos) return;  // a resize, or the same place again
  // Stored before the handlers run, so coming back here with the same position reports nothing
  // twice.
  w.last_position = pos;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Moved;
  ev.position = pos;
  // A copy, so a handler may add or remove handlers without disturbing the loop. The window is
  // read again after the loop and has to outlive the handlers.
  auto handlers = w.handlers;
  for (auto& h : handlers) h(ev);
  const std::string event(page::kWindowMoved);
  deliver(bus_.emit_to(EventTarget::window(w.label), event), event,
          page::position_json(pos.x, pos.y));
}

void LinuxShell::window_focus_changed(ShellWindow& w, bool focused) {
  // Only a change is reported; a repeated focus event with the same state ends here.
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
  // Read after the last handler has run, all of them having been given the same event.
  return ev.close_prevented;
}

void LinuxShell::page_committed(ShellWindow& w) {
  // A new document starts without listeners; the old one's handlers are gone.
  bus_.forget_page(w.label);
}

void LinuxShell::page_loaded(ShellWindow& w) {
  // Counts only a window's first load. With two windows, the first to finish finds the other still
  // unloaded, the second gives the heap back, and later reloads skip this block.
  if (!w.loaded_once) {
    w.loaded_once = true;
    const bool all = std::all_of(windows_.begin(), windows_.end(),
                                 [](const auto& entry) { return entry.second->loaded_once; });
    if (all) give_back_start_heap();
  }
  // Outside the block above, so it is asked after every load, reloads included.
  if (test_script_wanted(w)) run_test_script(w);
}

}  // namespace tavrine::linux_shell
