// The least GTK 3 + WebKitGTK program that shows what the HUD and the button
// show while listening: the yardstick for bench/shell_cost.sh, not part of the
// program. Run by hand.
//
//   least_webview [--mic] [--scale] [--composited]
//
// A transparent, undecorated 420 x 64 window ("least hud") with the pill and
// its eleven bars, and with --mic a 44 x 44 one ("least mic") with the disc and
// its five bars; both views share one web process, painted on the CPU (with
// --composited, in WebKit's compositing mode), the document-viewer cache model.
// The bars run the `dance` keyframes on their height; with --scale, a scale
// of a bar of full height instead. Nothing is shown until SIGUSR1, which puts
// the pill and the bars on; a second SIGUSR1 takes them off.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kDanceHeight =
    "@keyframes dance { 0%, 100% { height: calc(var(--h) * 0.45); opacity: 0.75 }"
    " 50% { height: var(--h); opacity: 1 } }";
const char* const kDanceScale =
    "@keyframes dance { 0%, 100% { transform: scaleY(0.45); opacity: 0.75 }"
    " 50% { transform: scaleY(1); opacity: 1 } }";

std::string hud_page(bool scale) {
  std::string bars;
  const int peaks[] = {10, 16, 24, 18, 12, 8, 12, 18, 24, 16, 10};
  const int delays[] = {-80, -240, -400, -160, -320, -480, -560, -80, -640, -200, -360};
  for (int i = 0; i < 11; ++i) {
    bars += "<i style=\"--h:" + std::to_string(peaks[i]) + "px;animation-delay:" +
            std::to_string(delays[i]) + "ms\"></i>";
  }
  return std::string("<!doctype html><html><head><meta charset=utf-8><style>"
                     "html,body{margin:0;background:transparent;overflow:hidden}"
                     "#pill{display:none;margin:6px auto;padding:11px 22px;border-radius:999px;"
                     "background:#1e1e1e;border:1px solid rgba(255,255,255,.14)}"
                     ".on #pill{display:block}"
                     "#wave{display:flex;height:26px;align-items:center;justify-content:center;"
                     "gap:3px}"
                     "#wave i{width:3px;border-radius:2px;background:#ff6b4a;") +
         (scale ? "height:var(--h);" : "height:6px;") +
         "animation:dance 900ms ease-in-out infinite}" + (scale ? kDanceScale : kDanceHeight) +
         "</style></head><body><div id=pill><div id=wave>" + bars +
         "</div></div></body></html>";
}

std::string mic_page(bool scale) {
  std::string bars;
  const int heights[] = {14, 9, 6, 9, 14};
  const int delays[] = {-80, -240, -400, -160, -320};
  for (int i = 0; i < 5; ++i) {
    bars += "<i style=\"--h:" + std::to_string(heights[i]) + "px;animation-delay:" +
            std::to_string(delays[i]) + "ms\"></i>";
  }
  return std::string("<!doctype html><html><head><meta charset=utf-8><style>"
                     "html,body{margin:0;background:transparent;overflow:hidden}"
                     "#btn{display:none;box-sizing:border-box;width:44px;height:44px;"
                     "border-radius:50%;background:#1e1e1e;border:1px solid "
                     "rgba(255,107,74,.6);align-items:center;justify-content:center;gap:2.5px}"
                     ".on #btn{display:flex}"
                     "#btn i{width:2.5px;border-radius:2px;background:#ff6b4a;height:var(--h);"
                     "animation:dance 900ms ease-in-out infinite}") +
         (scale ? kDanceScale : kDanceHeight) + "</style></head><body><div id=btn>" + bars +
         "</div></body></html>";
}

std::vector<WebKitWebView*> g_views;
bool g_on = false;

gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean toggle(gpointer) {
  g_on = !g_on;
  const char* js = g_on ? "document.documentElement.className = 'on'"
                        : "document.documentElement.className = ''";
  for (WebKitWebView* v : g_views) {
    webkit_web_view_evaluate_javascript(v, js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

WebKitWebView* add_window(const char* title, int w, int h, const std::string& html,
                          WebKitWebContext* context, WebKitSettings* settings,
                          WebKitWebView* related) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw_clear), nullptr);
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        settings, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings, nullptr));
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_widget_set_size_request(view, w, h);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
  gtk_widget_show_all(window);
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace

int main(int argc, char** argv) {
  bool mic = false;
  bool scale = false;
  bool composited = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mic")) {
      mic = true;
    } else if (!std::strcmp(argv[i], "--scale")) {
      scale = true;
    } else if (!std::strcmp(argv[i], "--composited")) {
      composited = true;
    } else {
      g_printerr("usage: least_webview [--mic] [--scale] [--composited]\n");
      return 2;
    }
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* hud = add_window("least hud", 420, 64, hud_page(scale), context, settings, nullptr);
  g_views.push_back(hud);
  if (mic) g_views.push_back(add_window("least mic", 44, 44, mic_page(scale), context, settings, hud));
  g_unix_signal_add(SIGUSR1, toggle, nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
