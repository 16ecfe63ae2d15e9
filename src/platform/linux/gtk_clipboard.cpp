#include "platform/linux/gtk_clipboard.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/main_thread.hpp"

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>  // the server's resource-id mask, which tells windows' clients apart
#undef min
#undef max
#include <X11/extensions/XRes.h>

namespace tavrine::linux_shell {

namespace {

GtkClipboard* clipboard_of_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// Counts the requests for the text set last that came from the program with
// the keyboard focus (or from this program's own windows, outside our own
// read-back), and notes when the clipboard stops being ours with that text
// still on it; touched on the event-loop thread and read from any thread.
struct RequestCount {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  uint64_t generation = 0;  // of the text set last
  bool lost = false;        // another program owns the clipboard since
};

// The program the paste keys went to: its window, and its process where the
// server tells (a program may ask from another connection of its own, as
// LibreOffice's X11 toolkit does).
struct PasteTarget {
  bool anyone = true;  // the focus followed the pointer: nobody can be told apart
  Window focus = 0;
  std::optional<pid_t> pid;
};

// Event-loop thread only.
bool g_x_request = false;  // the request being served came over the X connection
bool g_reading_back = false;

// Whether two windows belong to one X client: a server gives each client a
// range of resource ids with the same high bits.
bool same_client(Display* dpy, XID a, XID b) {
  const XID mask = dpy->resource_mask;
  return (a & ~mask) == (b & ~mask);
}

// The process of the X client that made `id`, where the server has the
// X-Resource extension and knows it (a local client).
std::optional<pid_t> client_pid(Display* dpy, XID id) {
  static const bool has_xres = [dpy] {
    int event = 0, error = 0;
    return XResQueryExtension(dpy, &event, &error) != 0;
  }();
  if (!has_xres || id == 0) return std::nullopt;
  XResClientIdSpec spec{id, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<pid_t> pid;
  for (long i = 0; i < count; ++i) {
    if (values[i].spec.mask == XRES_CLIENT_ID_PID_MASK) {
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) pid = p;
    }
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

PasteTarget focused_program(Display* dpy) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == None || focus == PointerRoot) return {};
  return PasteTarget{false, focus, client_pid(dpy, focus)};
}

// A clipboard manager asks for the text on its own, and the target may be a
// program that ignores Control+V: only the request of the program the keys
// went to counts, from whichever of its connections it comes.
bool from_paste_target(Display* dpy, Window requestor, const PasteTarget& t) {
  if (t.anyone) return true;
  if (same_client(dpy, requestor, t.focus)) return true;
  if (!t.pid) return false;
  const auto asker = client_pid(dpy, requestor);
  return asker && *asker == *t.pid;
}

bool is_text_target(Display* dpy, Atom target) {
  char* name = XGetAtomName(dpy, target);
  if (!name) return false;
  const std::string_view n(name);
  const bool text = n == "UTF8_STRING" || n == "STRING" || n == "TEXT" || n == "COMPOUND_TEXT" ||
                    n.substr(0, 10) == "text/plain";
  XFree(name);
  return text;
}

struct Filter {
  std::shared_ptr<RequestCount> requests;
  PasteTarget target;  // of the last paste keys; event-loop thread only
};

// Sees each request on its way to GTK, which then serves it (provide_text).
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  const XSelectionRequestEvent& req = ev->xselectionrequest;
  Display* dpy = req.display;
  if (req.selection != XInternAtom(dpy, "CLIPBOARD", False) || !is_text_target(dpy, req.target)) {
    return GDK_FILTER_CONTINUE;
  }
  g_x_request = true;
  auto* f = static_cast<Filter*>(data);
  if (from_paste_target(dpy, req.requestor, f->target)) {
    {
      std::lock_guard lock(f->requests->mu);
      ++f->requests->count;
    }
    f->requests->cv.notify_all();
  }
  return GDK_FILTER_CONTINUE;
}

struct Offered {
  std::string text;
  std::shared_ptr<RequestCount> requests;
  uint64_t generation = 0;
};

// The text is handed out on request for as long as the clipboard is ours.
void provide_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer offered) {
  auto* o = static_cast<Offered*>(offered);
  gtk_selection_data_set_text(data, o->text.data(), static_cast<gint>(o->text.size()));
  // A request from another program was judged on its way in; one of this
  // program's own windows asks GTK directly, and our read-back is no paste.
  if (std::exchange(g_x_request, false) || g_reading_back) return;
  {
    std::lock_guard lock(o->requests->mu);
    ++o->requests->count;
  }
  o->requests->cv.notify_all();
}

// Called when the text is replaced by ours or the clipboard goes to another owner.
void drop_text(GtkClipboard*, gpointer offered) {
  auto* o = static_cast<Offered*>(offered);
  {
    std::lock_guard lock(o->requests->mu);
    if (o->generation == o->requests->generation) o->requests->lost = true;
  }
  o->requests->cv.notify_all();
  delete o;
}

class GtkTextClipboard final : public Clipboard {
 public:
  uint64_t requests() override {
    std::lock_guard lock(requests_->mu);
    return requests_->count;
  }

  void note_paste_target() override {
    linux_shell::run_on_main([this] {
      watch_requests();
      GdkDisplay* display = gdk_display_get_default();
      if (filter_ && display && GDK_IS_X11_DISPLAY(display)) {
        filter_->target = focused_program(GDK_DISPLAY_XDISPLAY(display));
      }
    });
  }

  PasteRead wait_requests_above(uint64_t seen, std::chrono::milliseconds limit) override {
    // The requests are served by the event loop: waiting on it would only
    // delay them (running it nested here could re-enter a page command).
    if (linux_shell::on_main_thread()) return PasteRead::Unknown;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(requests_->mu);
    // A new owner (a clipboard manager, say) serves the text itself from then
    // on: nothing more can be learnt by waiting.
    requests_->cv.wait_until(lock, deadline,
                             [&] { return requests_->count > seen || requests_->lost; });
    if (requests_->count > seen) return PasteRead::Asked;
    return requests_->lost ? PasteRead::Unknown : PasteRead::NotAsked;
  }

  Result<void> set_text(std::string text) override {
    // The selection carries UTF-8 text only, and a NUL would cut it short.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return make_error(
          "the text cannot go on the clipboard: it is not UTF-8 without NUL characters");
    }
    if (text.size() > static_cast<size_t>(INT_MAX)) {
      return make_error("the text is too long for the clipboard");
    }
    auto owned = std::make_unique<Offered>(Offered{std::move(text), requests_});
    return linux_shell::run_on_main([this, owned = std::move(owned)]() mutable -> Result<void> {
      GtkClipboard* clipboard = clipboard_of_display();
      if (!clipboard) return make_error("the clipboard is unavailable: no display is open");
      watch_requests();
      {
        std::lock_guard lock(owned->requests->mu);
        owned->generation = ++owned->requests->generation;
        owned->requests->lost = false;
      }
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_text_targets(list, 0);
      gint count = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
      gtk_target_list_unref(list);
      const gboolean taken = gtk_clipboard_set_with_data(
          clipboard, targets, static_cast<guint>(count), provide_text, drop_text, owned.get());
      gtk_target_table_free(targets, count);
      if (!taken) return make_error("the clipboard could not be taken over from its owner");
      owned.release();  // GTK frees it through drop_text
      // A clipboard manager, where one runs, keeps the text after the program exits.
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return {};
    });
  }

  Result<std::string> get_text() override {
    return linux_shell::run_on_main([this]() -> Result<std::string> {
      GtkClipboard* clipboard = clipboard_of_display();
      if (!clipboard) return make_error("the clipboard is unavailable: no display is open");
      watch_requests();
      g_reading_back = true;
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      g_reading_back = false;
      if (!text) return make_error("the clipboard holds no text");
      std::string result(text);
      g_free(text);
      return result;
    });
  }

 private:
  // Event-loop thread; the filter stays for the process, as the display does.
  void watch_requests() {
    if (filter_ || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    filter_ = new Filter{requests_, {}};
    gdk_window_add_filter(nullptr, on_x_event, filter_);
  }

  std::shared_ptr<RequestCount> requests_ = std::make_shared<RequestCount>();
  Filter* filter_ = nullptr;
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkTextClipboard>(); }

}  // namespace tavrine::linux_shell
