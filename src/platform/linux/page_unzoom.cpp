// A fixed-size window's page at its own size whatever the font DPI.
#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

// WebKit zooms a page by the font DPI over 96 (Xft.dpi, a desktop's large
// text), which inside a window of fixed size cuts the page off: such a page
// is zoomed back to its own size, now and whenever the DPI changes. (A scale
// factor, GDK_SCALE, is no zoom and stays as it is.)
void unzoom(WebKitWebView* view) {
  const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(view)));
  webkit_web_view_set_zoom_level(view, dpi > 0 ? 96.0 / dpi : 1.0);
}

}  // namespace

void keep_unzoomed(WebKitWebView* view) {
  unzoom(view);
  g_signal_connect_object(
      gtk_widget_get_screen(GTK_WIDGET(view)), "notify::resolution",
      G_CALLBACK(+[](GdkScreen*, GParamSpec*, gpointer v) { unzoom(WEBKIT_WEB_VIEW(v)); }), view,
      GConnectFlags(0));
}

}  // namespace tavrine::linux_shell
