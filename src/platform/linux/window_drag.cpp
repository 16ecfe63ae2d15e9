// Window drags: a floating window follows the pointer itself, a managed one
// is moved by its window manager.
#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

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

}  // namespace

void follow_drags(GtkWidget* view, ShellWindow* w) {
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_drag_release), w);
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

}  // namespace tavrine::linux_shell
