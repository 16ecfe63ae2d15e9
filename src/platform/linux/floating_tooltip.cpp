// A floating window's tooltip beside the window, never over it.
#include <algorithm>
#include <optional>

#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

constexpr const char* kBesideKey = "tavrine-tooltips-beside";
constexpr const char* kHookedKey = "tavrine-tooltip-hooked";
constexpr int kGap = 4;

// Above the owner, else below it, centred on it and inside the work area;
// none where neither fits, and GTK's own place stays.
std::optional<GdkPoint> place_beside(const GdkRectangle& owner, int width, int height,
                                     const GdkRectangle& area) {
  const int centred = owner.x + (owner.width - width) / 2;
  const int x = std::max(area.x, std::min(centred, area.x + area.width - width));
  const int above = owner.y - kGap - height;
  if (above >= area.y) return GdkPoint{x, above};
  const int below = owner.y + owner.height + kGap;
  if (below + height <= area.y + area.height) return GdkPoint{x, below};
  return std::nullopt;
}

// GTK has just placed the tooltip, before it shows: for a window of ours it
// moves at once, so it never shows at the pointer first.
void on_tooltip_placed(GdkWindow* tip, gpointer, gpointer final_rect, gboolean, gboolean,
                       gpointer data) {
  GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(data));
  if (!owner || !g_object_get_data(G_OBJECT(owner), kBesideKey)) return;
  GdkWindow* ours = gtk_widget_get_window(GTK_WIDGET(owner));
  if (!ours) return;
  GdkRectangle box{};
  gdk_window_get_origin(ours, &box.x, &box.y);
  box.width = gdk_window_get_width(ours);
  box.height = gdk_window_get_height(ours);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(ours), ours),
                           &area);
  const auto* placed = static_cast<const GdkRectangle*>(final_rect);
  if (auto at = place_beside(box, placed->width, placed->height, area)) {
    gdk_window_move(tip, at->x, at->y);
  }
}

void watch_placement(GtkWidget* tip, gpointer) {
  g_signal_connect_object(gtk_widget_get_window(tip), "moved-to-rect",
                          G_CALLBACK(on_tooltip_placed), tip, GConnectFlags(0));
}

// The tooltip window is GTK's, one per display, made with the first tooltip:
// it is there by the time a view is asked for its tooltip.
gboolean on_query_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP ||
        gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        g_object_get_data(G_OBJECT(w), kHookedKey)) {
      continue;
    }
    g_object_set_data(G_OBJECT(w), kHookedKey, GINT_TO_POINTER(1));
    // Each X window the tooltip gets is watched.
    g_signal_connect(w, "realize", G_CALLBACK(watch_placement), nullptr);
    if (gtk_widget_get_realized(GTK_WIDGET(w))) watch_placement(GTK_WIDGET(w), nullptr);
  }
  g_list_free(all);
  return FALSE;  // the text is the page's, from the web view
}

}  // namespace

void keep_tooltips_beside(GtkWidget* window, GtkWidget* view) {
  g_object_set_data(G_OBJECT(window), kBesideKey, GINT_TO_POINTER(1));
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

}  // namespace tavrine::linux_shell
