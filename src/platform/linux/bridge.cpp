// The page bridge: one call from a page, its access decision, the shell's own
// commands, and the replies and event callbacks that go back to the pages.
#include <atomic>

#include "context/permissions.hpp"
#include "platform/linux/linux_shell.hpp"
#include "platform/linux/main_thread.hpp"

namespace tavrine::linux_shell {

// Takes exactly one answer for one page call, from any thread; the answer goes
// to the page on the event-loop thread. A call dropped without an answer is
// answered with an error rather than left hanging.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))),
        command_(std::move(command)) {}

  ~PendingReply() {
    if (!done_.exchange(true)) {
      hand_over(reply_, js_,
                page::reply_text(make_error("Command " + command_ + " ended without an answer")));
    }
  }

  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const Answer& answer) {
    if (done_.exchange(true)) return;
    hand_over(reply_, js_, page::reply_text(answer));
  }

  // The call never settles (the process is about to be replaced); the page's
  // promise stays pending, so the reply is deliberately kept.
  void leave_unanswered() { done_ = true; }

 private:
  static void hand_over(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    auto answer = [reply, js, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (on_main_thread()) {
      answer();
    } else {
      post_to_main(std::move(answer));
    }
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::string command_;
  std::atomic<bool> done_ = false;
};

namespace {

std::string message_text(JSCValue* value) {
  char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

Answer null() { return null_answer(); }

}  // namespace

void LinuxShell::on_page_message(ShellWindow& caller, JSCValue* value,
                                 WebKitScriptMessageReply* reply) {
  auto parsed = page::parse_page_message(message_text(value));
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value),
                                                parsed ? parsed->cmd : std::string("?"));
  if (!parsed) {
    pending->send(Error{parsed.error()});
    return;
  }
  page::PageMessage& msg = *parsed;

  // Only the shell's own pages are local; a view that shows anything else
  // (it cannot, navigation is refused) would have every call refused.
  const char* uri = webkit_web_view_get_uri(caller.view);
  const std::string address = uri ? uri : "";
  const PageOrigin origin =
      page::is_page_uri(address) ? PageOrigin::embedded() : PageOrigin::remote(address);
  const AccessDecision decision =
      decide_access(context_.permissions, msg.cmd, caller.label, caller.label, origin);

  // Nothing a call does may unwind into the toolkit's C frames.
  try {
    switch (decision.route) {
      case AccessDecision::Route::Refused:
        pending->send(Error{decision.error});
        return;
      case AccessDecision::Route::ShellOperation: {
        std::optional<Answer> answer = serve_shell_command(caller, msg.cmd, msg.args);
        if (answer) {
          pending->send(*answer);
        } else {
          pending->leave_unanswered();
        }
        return;
      }
      case AccessDecision::Route::AppCommand: {
        PageCall call{msg.cmd, std::move(msg.args),
                      [pending](Answer answer) { pending->send(answer); }};
        const bool known = hooks_.on_command && hooks_.on_command(self_, call);
        if (!known) pending->send(Error{page::command_not_found(msg.cmd)});
        return;
      }
    }
  } catch (const std::exception& e) {
    pending->send(make_error("Command " + msg.cmd + " failed: " + e.what()));
  }
}

void LinuxShell::deliver(const EmitPlan& plan, std::string_view event, const Json& payload) {
  for (const PageDelivery& d : plan.pages) {
    ShellWindow* w = find_window(d.page);
    if (!w) continue;
    const std::string script = page::callback_script(d.handler, event, d.id, payload);
    // Evaluations reach one page in the order they are made.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  for (const CoreListener& listener : plan.core) listener(payload);
}

std::optional<Answer> LinuxShell::serve_shell_command(ShellWindow& caller, const std::string& key,
                                                      const Json& args) {
  const std::string_view full = key;
  const size_t bar = full.find('|');
  constexpr std::string_view kPrefix = "plugin:";
  if (!full.starts_with(kPrefix) || bar == std::string_view::npos) {
    return make_error(page::command_not_served(key));
  }
  const std::string_view module = full.substr(kPrefix.size(), bar - kPrefix.size());
  const std::string_view command = full.substr(bar + 1);
  const page::ShellArgs a(key, args);

  if (module == "event") {
    if (command == "listen") {
      auto event = a.text("event");
      if (!event) return Error{event.error()};
      if (!is_valid_event_name(*event)) {
        return a.error("event", "event names hold only letters, digits, `-`, `/`, `:` and `_`");
      }
      EventTarget target = EventTarget::any();
      if (const Json* t = a.find("target")) {
        auto parsed = EventTarget::from_json(*t);
        if (!parsed) return a.error("target", parsed.error());
        target = std::move(*parsed);
      }
      auto handler = a.unsigned_number("handler");
      if (!handler) return Error{handler.error()};
      return json_answer(bus_.listen(caller.label, std::move(*event), std::move(target), *handler));
    }
    if (command == "unlisten") {
      auto event = a.text("event");
      if (!event) return Error{event.error()};
      auto id = a.unsigned_number("eventId");
      if (!id) return Error{id.error()};
      if (*id <= UINT32_MAX) bus_.unlisten(caller.label, *event, static_cast<EventId>(*id));
      return null();
    }
    if (command == "emit" || command == "emit_to") {
      std::optional<EventTarget> target;
      if (command == "emit_to") {
        auto t = a.value("target");
        if (!t) return Error{t.error()};
        auto parsed = EventTarget::from_json(*t);
        if (!parsed) return a.error("target", parsed.error());
        target = std::move(*parsed);
      }
      auto event = a.text("event");
      if (!event) return Error{event.error()};
      if (!is_valid_event_name(*event)) {
        return a.error("event", "event names hold only letters, digits, `-`, `/`, `:` and `_`");
      }
      const Json* p = a.find("payload");
      const Json payload = p ? *p : Json(nullptr);
      deliver(target ? bus_.emit_to(*target, *event) : bus_.emit(*event), *event, payload);
      return null();
    }
  }

  if (module == "window") return serve_window_command(caller, command, a);

  if (module == "app") {
    const AppDescription& d = context_.description;
    if (command == "version") return json_answer(d.version);
    if (command == "name") return json_answer(d.product_name);
    if (command == "identifier") return json_answer(d.identifier);
    if (command == "supports_multiple_windows") return json_answer(true);
    if (command == "toolkit_version") {
      return json_answer("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                         std::to_string(webkit_get_minor_version()) + "." +
                         std::to_string(webkit_get_micro_version()));
    }
  }

  if (module == "process" && command == "restart") {
    if (auto restarted = restart_now(); !restarted) return Error{restarted.error()};
    return std::nullopt;
  }

  return make_error(page::command_not_served(key));
}

std::optional<Answer> LinuxShell::serve_window_command(ShellWindow&, std::string_view command,
                                                       const page::ShellArgs& a) {
  // Queries that need no window.
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return json_answer(labels);
  }
  if (command == "cursor_position") {
    auto p = cursor_now();
    if (!p) return make_error("no pointer device");
    return json_answer(page::position_json(p->x, p->y));
  }
  if (command == "primary_monitor") {
    std::string name;
    auto m = primary_now(&name);
    return json_answer(m ? page::monitor_json(*m, name) : Json(nullptr));
  }
  if (command == "available_monitors") {
    std::vector<std::string> names;
    const auto monitors = monitors_now(&names);
    Json list = Json::array();
    for (size_t i = 0; i < monitors.size(); ++i)
      list.push_back(page::monitor_json(monitors[i], names[i]));
    return json_answer(list);
  }
  if (command == "monitor_from_point") {
    auto x = a.value("x");
    if (!x) return Error{x.error()};
    auto y = a.value("y");
    if (!y) return Error{y.error()};
    if (!x->is_number() || !y->is_number()) return a.error("x", "expected numbers `x` and `y`");
    const PhysicalPosition p{static_cast<int32_t>(x->get<double>()),
                             static_cast<int32_t>(y->get<double>())};
    std::vector<std::string> names;
    const auto monitors = monitors_now(&names);
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (page::monitor_contains(monitors[i], p)) {
        return json_answer(page::monitor_json(monitors[i], names[i]));
      }
    }
    return null();
  }

  auto label = a.text("label");
  if (!label) return Error{label.error()};
  ShellWindow* found = find_window(*label);
  if (!found) return make_error(page::window_not_found(*label));
  ShellWindow& w = *found;
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const int s = scale_of(w);

  if (command == "show") {
    show_now(w);
    return null();
  }
  if (command == "hide") {
    hide_now(w);
    return null();
  }
  if (command == "set_focus") {
    focus_now(w);
    return null();
  }
  if (command == "set_position") {
    auto pos = a.position("value", s);
    if (!pos) return Error{pos.error()};
    move_now(w, *pos);
    return null();
  }
  if (command == "set_ignore_cursor_events") {
    auto ignore = a.boolean("value");
    if (!ignore) return Error{ignore.error()};
    ignore_cursor_now(w, *ignore);
    return null();
  }
  if (command == "start_dragging") {
    if (auto dragging = start_drag_now(w); !dragging) return Error{dragging.error()};
    return null();
  }

  if (command == "is_visible")
    return json_answer(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (command == "is_focused") return json_answer(w.focused);
  if (command == "is_enabled")
    return json_answer(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  if (command == "is_decorated")
    return json_answer(static_cast<bool>(gtk_window_get_decorated(w.window)));
  if (command == "is_resizable")
    return json_answer(static_cast<bool>(gtk_window_get_resizable(w.window)));
  if (command == "is_always_on_top") return json_answer(w.def.always_on_top);
  if (command == "is_maximizable") return json_answer(w.def.maximizable);
  if (command == "is_minimizable") return json_answer(w.def.minimizable);
  if (command == "is_closable") return json_answer(w.def.closable);
  if (command == "is_maximized")
    return json_answer(static_cast<bool>(gtk_window_is_maximized(w.window)));
  if (command == "is_minimized" || command == "is_fullscreen") {
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    const int flag =
        command == "is_minimized" ? GDK_WINDOW_STATE_ICONIFIED : GDK_WINDOW_STATE_FULLSCREEN;
    return json_answer((state & flag) != 0);
  }
  if (command == "title") {
    const char* title = gtk_window_get_title(w.window);
    return json_answer(std::string(title ? title : ""));
  }
  if (command == "scale_factor") return json_answer(static_cast<double>(s));
  if (command == "outer_position") {
    const auto p = outer_position_now(w);
    return json_answer(page::position_json(p.x, p.y));
  }
  if (command == "inner_position") {
    const auto p = inner_position_now(w);
    return json_answer(page::position_json(p.x, p.y));
  }
  if (command == "inner_size" || command == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    if (command == "outer_size" && gdk && gtk_widget_get_mapped(widget)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    return json_answer(
        page::size_json(static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)));
  }
  if (command == "current_monitor") {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!m) {
      std::string name;
      auto primary = primary_now(&name);
      return json_answer(primary ? page::monitor_json(*primary, name) : Json(nullptr));
    }
    const char* model = gdk_monitor_get_model(m);
    std::vector<std::string> names;
    const auto monitors = monitors_now(&names);
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (gdk_display_get_monitor(display, static_cast<int>(i)) == m) {
        return json_answer(page::monitor_json(monitors[i], model ? model : ""));
      }
    }
    return null();
  }

  return make_error(page::command_not_served(std::string("plugin:window|") + std::string(command)));
}

}  // namespace tavrine::linux_shell
