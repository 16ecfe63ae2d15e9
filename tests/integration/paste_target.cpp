// A window to paste into, for the paste integration test: one text view with the
// keyboard focus. It writes to stdout, one line each:
//   "focused"        when the window has the keyboard focus
//   "text HEX"       the view's whole text (hex of its UTF-8) after every change
//   "stalling"       before it stops reading events for a while
// and reads commands from stdin: "clear" empties the view, "stall MS" blocks the
// event loop for MS milliseconds (a busy program), end of input quits.
// With --ask-from-second-connection a paste fetches the text over another X
// connection of the process, as LibreOffice's own X11 toolkit does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  static const char kHex[] = "0123456789abcdef";
  std::string line = "text ";
  for (const char* p = text; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    line += kHex[byte >> 4];
    line += kHex[byte & 15];
  }
  g_free(text);
  print_line(line);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  print_line("focused");
  return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  // No window manager runs on the test desktop: take the focus ourselves.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer buffer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line && g_str_has_prefix(line, "clear")) {
    gtk_text_buffer_set_text(GTK_TEXT_BUFFER(buffer), "", 0);
  } else if (line && g_str_has_prefix(line, "stall ")) {
    print_line("stalling");
    g_usleep(1000 * g_ascii_strtoull(line + 6, nullptr, 10));
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

// The CLIPBOARD's UTF-8 text, asked for from a window of a second connection.
std::string fetch_over_second_connection() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom property = XInternAtom(dpy, "TAVRINE_TARGET_PASTE", False);
  XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
  XFlush(dpy);
  std::string text;
  for (int waited = 0; waited < 5000; waited += 10) {
    XEvent ev;
    if (!XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev)) {
      g_usleep(10 * 1000);
      continue;
    }
    if (ev.xselection.property == property) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                             &items, &left, &data) == Success &&
          data) {
        text.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return text;
}

void on_paste_elsewhere(GtkTextView* view, gpointer) {
  g_signal_stop_emission_by_name(view, "paste-clipboard");
  const std::string text = fetch_over_second_connection();
  gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(view), text.data(),
                                   static_cast<gint>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool second_connection =
      argc > 1 && std::strcmp(argv[1], "--ask-from-second-connection") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "tavrine paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
  if (second_connection) {
    g_signal_connect(view, "paste-clipboard", G_CALLBACK(on_paste_elsewhere), nullptr);
  }
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, buffer);

  gtk_widget_grab_focus(view);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
