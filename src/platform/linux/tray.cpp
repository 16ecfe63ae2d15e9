/*
 * Decodes images to RGBA, tells whether a tray host is there, and puts an icon with a menu on the
 * tray. Building goes in a fixed order: check the pixels, make a private folder, write the icon
 * there as a PNG, fill the GTK menu, then hand the file's path and the menu to the indicator. A
 * click travels from the GTK signal through the item's record to the one handler that the whole
 * menu shares. The folder has to last as long as a host may read the icon, so the tray object owns
 * it and deletes it at the end.
 */
#include "platform/linux/tray.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/panel_icon.hpp"

namespace tavrine::linux_shell {

// What a menu entry's signal needs when it fires. The signal holds a bare pointer to it, so each
// one is allocated on its own and keeps its address while the tray's vector grows.
struct Tray::Item {
  std::string id;
  std::shared_ptr<TrayMenuHandler> handler;
};

namespace {

constexpr const char* kIconName = "tavrine-tray";

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  // The menu exporter activates disabled items too when asked; they send nothing.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(widget))) return;
  const auto* item = static_cast<const Tray::Item*>(data);
  // Calling an empty std::function would throw through GTK's C code, so a tray built without a
  // handler ignores the click.
  if (item->handler && *item->handler) (*item->handler)(item->id);
}

// Takes over the error and frees it, so the caller must not touch it afterwards; null gives a
// fixed text.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closing is required even after a failed write; its error then adds nothing.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    g_object_unref(loader);
    return make_error("the image cannot be decoded: " + gerror_text(error));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns this pixbuf, which may be null even after a clean close.
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return make_error("the image cannot be decoded: not an 8-bit RGB image");
  }
  // Both branches yield a reference of our own, so the pixels outlive the loader and a single
  // unref below fits either case.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);

  DecodedImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // A pixbuf row may carry padding after its pixels, so rows are copied one at a time: 3 pixels
  // take 12 bytes here, whatever the stride is.
  const size_t row = size_t{image.width} * 4;
  image.rgba.resize(row * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(pixels + static_cast<size_t>(y) * stride, row, image.rgba.data() + y * row);
  }
  g_object_unref(rgba);
  return image;
}

Result<std::unique_ptr<Tray>> Tray::build(std::string_view id, std::string_view title,
                                          const DecodedImage& icon,
                                          const std::vector<MenuItemSpec>& items,
                                          TrayMenuHandler on_menu) {
  // The PNG step reads width * height * 4 bytes from the buffer, so a 22 by 22 icon must bring
  // exactly 1936.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    return make_error("the tray icon image is empty or has the wrong size");
  }

  // A private folder: the indicator host reads the icon from a file by name.
  const std::string pattern = std::string(g_get_user_runtime_dir()) + "/tavrine-tray-XXXXXX";
  std::string folder = pattern;
  // Replaces the X's in place, so folder holds the real name from here on; mode 0700 keeps other
  // users out.
  if (!g_mkdtemp_full(folder.data(), 0700)) {
    return make_error("the tray icon folder cannot be made below " +
                      std::string(g_get_user_runtime_dir()));
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->folder_ = folder;

  // Hosts draw the file as it is, on whatever panel colour: not the black
  // template itself, which vanishes on a dark panel.
  const DecodedImage shown = panel_icon(icon);
  GBytes* bytes = g_bytes_new(shown.rgba.data(), shown.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(shown.width),
                                static_cast<int>(shown.height), static_cast<int>(shown.width * 4));
  g_bytes_unref(bytes);
  const std::string file = folder + "/" + kIconName + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    tray->remove_files();
    return make_error("the tray icon cannot be written: " + gerror_text(error));
  }

  // Each item holds a share of this one handler instead of a copy of its own.
  auto handler = std::make_shared<TrayMenuHandler>(std::move(on_menu));
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItemSpec& spec : items) {
    // A plain label: no mnemonic, no accelerator.
    GtkWidget* item = gtk_menu_item_new_with_label(spec.text.c_str());
    gtk_widget_set_sensitive(item, spec.enabled);
    tray->items_.push_back(std::make_unique<Item>(Item{spec.id, handler}));
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), tray->items_.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  // A new widget's reference is floating; sinking it makes it the tray's own, which the destructor
  // drops.
  tray->menu_ = g_object_ref_sink(menu);

  const std::string indicator_id(id);
  AppIndicator* indicator = app_indicator_new(indicator_id.c_str(), file.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    tray->remove_files();
    return make_error("the tray icon cannot be created");
  }
  // The icon by its file path rather than a theme path and a name: indicator
  // hosts take either, and the fallback tray of this AppIndicator version reads
  // past the end of the theme's path list when a theme path is set.
  const std::string name(title);
  app_indicator_set_icon_full(indicator, file.c_str(), name.c_str());
  app_indicator_set_title(indicator, name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = indicator;
  return tray;
}

// Blocks for up to 2 seconds on the bus call. A failed call counts as no watcher and falls through
// to the X11 check, where screen 0 gives the selection "_NET_SYSTEM_TRAY_S0".
bool tray_host_present() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None;
}

// The members go after this body, so the item records outlast the indicator and menu references
// dropped here.
Tray::~Tray() {
  if (indicator_) g_object_unref(static_cast<AppIndicator*>(indicator_));
  if (menu_) g_object_unref(static_cast<GtkWidget*>(menu_));
  remove_files();
}

void Tray::remove_files() {
  if (folder_.empty()) return;
  std::error_code ec;
  // The error code overload does not throw on a failed removal, which matters because the
  // destructor comes through here.
  std::filesystem::remove_all(folder_, ec);
  // An empty path marks the work as done, so a second call, such as the destructor's, returns at
  // once.
  folder_.clear();
}

}  // namespace tavrine::linux_shell
