// A transparent window's look on the X server: cleared before each draw, and
// without a compositor shaped to what its page painted; a click-through
// window's empty input shape.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <vector>

#include "platform/linux/window_parts.hpp"

namespace tavrine::linux_shell {

namespace {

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

}  // namespace

void make_see_through(GtkWidget* window) {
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

void keep_input_shape(GtkWidget* window, ShellWindow* w) {
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_shape), w);
}

void LinuxShell::ignore_cursor_now(ShellWindow& w, bool ignore) {
  w.ignores_cursor = ignore;
  // An empty input shape lets every pointer event through to what lies below.
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), ignore ? empty : nullptr);
  cairo_region_destroy(empty);
}

}  // namespace tavrine::linux_shell
