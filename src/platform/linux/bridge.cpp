// The page bridge: one call from a page, its access decision, the shell's own
// commands, and the replies and event callbacks that go back to the pages.
#include <atomic>
#include <span>

#include "context/permissions.hpp"
#include "platform/linux/linux_shell.hpp"
#include "platform/linux/main_thread.hpp"

namespace tavrine::linux_shell {

// Takes exactly one answer for one page call, from any thread; the answer goes
// to the page on the event-loop thread. A call dropped without an answer is
// answered with an error rather than left hanging.
class PendingReply {
 public:
  // Takes a reference of its own on the reply and the script context, since both must outlive the
  // message signal. hand_over gives them back, so it must run at most once for each object.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))),
        command_(std::move(command)) {}

  // Runs when the last shared holder lets go, for instance an app command handler that drops its
  // PageCall without calling the callback.
  ~PendingReply() {
    if (!done_.exchange(true)) {
      hand_over(reply_, js_,
                page::reply_text(make_error("Command " + command_ + " ended without an answer")));
    }
  }

  // A copy would hold the same two raw references and release them a second time. Callers share
  // one object through a shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The first answer wins. The exchange sets the flag and reads its old value in one step, so of
  // two threads answering at once just one gets past this line.
  void send(const Answer& answer) {
    if (done_.exchange(true)) return;
    hand_over(reply_, js_, page::reply_text(answer));
  }

  // The call never settles (the process is about to be replaced); the page's
  // promise stays pending, so the reply is deliberately kept.
  void leave_unanswered() { done_ = true; }

 private:
  // Static, with everything captured by value: the posted closure may run after the PendingReply
  // is gone. It uses up the references the constructor took.
  static void hand_over(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    auto answer = [reply, js, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // On the event-loop thread the page is answered before this returns. From elsewhere the whole
    // closure is posted, because WebKit and JSC objects are used on that thread.
    if (on_main_thread()) {
      answer();
    } else {
      post_to_main(std::move(answer));
    }
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  // Kept for the error text of a call that was dropped without an answer.
  std::string command_;
  // Set once and never cleared. It is atomic because the answer may come from a different thread
  // than the one that drops the last holder.
  std::atomic<bool> done_ = false;
};

namespace {

// A page may post a string or a plain object: a string is taken as it is, other values are written
// as JSON without indentation. A value with no JSON form gives a null pointer, which becomes an
// empty text for the parser to judge.
std::string message_text(JSCValue* value) {
  char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The answer of commands that succeed with nothing to report.
Answer null() { return null_answer(); }

// Only the wording of the error. The check itself is is_valid_event_name, so the two must change
// together.
constexpr const char* kEventNameRule =
    "event names hold only letters, digits, `-`, `/`, `:` and `_`";

}  // namespace

// Handles one call in a fixed order: parse, find the origin, decide access, then run the route
// chosen. Each outcome goes through one PendingReply, so an early return or an exception still
// settles the page's promise.
void LinuxShell::on_page_message(ShellWindow& caller, JSCValue* value,
                                 WebKitScriptMessageReply* reply) {
  auto parsed = page::parse_page_message(message_text(value));
  // Made before the parse result is looked at, so that a message that cannot be parsed is answered
  // too. Its command name is then unknown and stands as "?".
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
  // WebKit gives null for a view without an address, and a std::string must not be built from a
  // null pointer.
  const std::string address = uri ? uri : "";
  const PageOrigin origin =
      page::is_page_uri(address) ? PageOrigin::embedded() : PageOrigin::remote(address);
  // The label comes from the window the message arrived in, not from the message, so a page cannot
  // borrow another window's permissions by naming it.
  const AccessDecision decision =
      decide_access(context_.permissions, msg.cmd, caller.label, caller.label, origin);

  // Nothing a call does may unwind into the toolkit's C frames.
  try {
    switch (decision.route) {
      case AccessDecision::Route::Refused:
        pending->send(Error{decision.error});
        return;
      case AccessDecision::Route::ShellOperation: {
        // Empty only after a restart that succeeded; every other command row, and every lookup
        // failure, gives an answer.
        std::optional<Answer> answer = serve_shell_command(caller, msg.cmd, msg.args);
        if (answer) {
          pending->send(*answer);
        } else {
          // Without this the destructor would report the call as ended without an answer.
          pending->leave_unanswered();
        }
        return;
      }
      case AccessDecision::Route::AppCommand: {
        // The callback holds the PendingReply by value, which keeps the reply alive after this
        // function returns: the app may answer later and from another thread. Only the arguments
        // are moved out, as the command name is still needed for the errors below.
        PageCall call{msg.cmd, std::move(msg.args),
                      [pending](Answer answer) { pending->send(answer); }};
        const bool known = hooks_.on_command && hooks_.on_command(self_, call);
        // Reached when no hook is set or the hook does not know the command. Had the hook answered
        // before returning false, this second answer would be ignored.
        if (!known) pending->send(Error{page::command_not_found(msg.cmd)});
        return;
      }
    }
  } catch (const std::exception& e) {
    // If the call was answered before it threw, that answer stands and this one is dropped.
    pending->send(make_error("Command " + msg.cmd + " failed: " + e.what()));
  }
}

// Carries out a plan the event bus has made: first the pages, then the listeners in the program
// itself, which run right here on the calling thread.
void LinuxShell::deliver(const EmitPlan& plan, std::string_view event, const Json& payload) {
  for (const PageDelivery& d : plan.pages) {
    ShellWindow* w = find_window(d.page);
    // A window named in the plan may no longer exist; its delivery is skipped and the others go
    // on.
    if (!w) continue;
    // Built anew for each delivery, since the handler and the listener id differ even between two
    // listeners in one page.
    const std::string script = page::callback_script(d.handler, event, d.id, payload);
    // Evaluations reach one page in the order they are made.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  for (const CoreListener& listener : plan.core) listener(payload);
}

// The shell's own commands, as rows of a name and a small function, looked up
// by exact name. A friend of the shell, for its window list.
struct ShellCommands {
  using Reply = std::optional<Answer>;

  // The window a window command names, and what most rows read from it.
  struct Target {
    ShellWindow& w;
    GtkWidget* widget;
    // Rows that use it must check for null first, as has_state and size do.
    GdkWindow* gdk;  // none before the window is realized
    // Physical pixels per GTK unit; GTK reports sizes in its own units, while pages are given
    // physical ones.
    int scale;
  };

  // The three tables share this shape and differ in what the function receives: the calling
  // window, nothing but the arguments, or the window that was looked up.
  template <class Body>
  struct Row {
    // A view of a string literal in the tables, so it stays valid for the whole run.
    std::string_view name;
    // A plain function pointer in all three tables, so the lambdas in the rows cannot capture
    // anything; what they need comes in as parameters.
    Body body;
  };
  // Keyed by the whole "plugin:{module}|{command}".
  using ShellRow = Row<Reply (*)(LinuxShell&, ShellWindow& caller, const page::ShellArgs&)>;
  using QueryRow = Row<Reply (*)(LinuxShell&, const page::ShellArgs&)>;
  using WindowRow = Row<Reply (*)(LinuxShell&, const Target&, const page::ShellArgs&)>;

  static const ShellRow kShellRows[];
  static const QueryRow kQueryRows[];  // window commands that need no window
  static const WindowRow kWindowRows[];

  // A linear search that returns null when no name matches. Callers must spell out R, because it
  // cannot be deduced when an array is converted to a span.
  template <class R>
  static const R* find(std::span<const R> rows, std::string_view name) {
    for (const R& row : rows) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  static Reply emit(LinuxShell& shell, const page::ShellArgs& a, bool to_target);
  // `flag` is one GDK_WINDOW_STATE bit.
  static Reply has_state(const Target& t, int flag);
  static Reply size(const Target& t, bool outer);
};

// Serves both emit commands. All arguments are checked before the bus is asked for a plan, so a
// faulty call reaches no listener.
ShellCommands::Reply ShellCommands::emit(LinuxShell& shell, const page::ShellArgs& a,
                                         bool to_target) {
  std::optional<EventTarget> target;
  if (to_target) {
    // Required here, unlike in listen, where a missing target means any.
    auto t = a.value("target");
    if (!t) return Error{t.error()};
    auto parsed = EventTarget::from_json(*t);
    if (!parsed) return a.error("target", parsed.error());
    target = std::move(*parsed);
  }
  auto event = a.text("event");
  if (!event) return Error{event.error()};
  if (!is_valid_event_name(*event)) return a.error("event", kEventNameRule);
  // A missing payload is delivered as JSON null, so listeners are still called with a value.
  const Json* p = a.find("payload");
  const Json payload = p ? *p : Json(nullptr);
  EventBus& bus = shell.events();
  // The bus only plans who hears the event; deliver does the sending. The page's answer means the
  // scripts were handed to the web views, not that they have run.
  shell.deliver(target ? bus.emit_to(*target, *event) : bus.emit(*event), *event, payload);
  return null();
}

ShellCommands::Reply ShellCommands::has_state(const Target& t, int flag) {
  // A window not yet realized has no state to ask for and counts as having no flag set, so the
  // answer is false.
  const GdkWindowState state = t.gdk ? gdk_window_get_state(t.gdk) : GdkWindowState{};
  return json_answer((state & flag) != 0);
}

// Gives the size in physical pixels: a window of 400 by 300 GTK units at scale 2 answers 800 by
// 600.
ShellCommands::Reply ShellCommands::size(const Target& t, bool outer) {
  int width = 0, height = 0;
  gtk_window_get_size(t.w.window, &width, &height);
  // The frame is known only once the window is on screen. Before that the outer size falls back to
  // the size without the frame.
  if (outer && t.gdk && gtk_widget_get_mapped(t.widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(t.gdk, &frame);
    width = frame.width;
    height = frame.height;
  }
  return json_answer(page::size_json(static_cast<uint32_t>(width * t.scale),
                                     static_cast<uint32_t>(height * t.scale)));
}

// Looked up by the full key. These rows receive the calling window, because listeners are
// registered and removed under its label.
const ShellCommands::ShellRow ShellCommands::kShellRows[] = {
    {"plugin:event|listen",
     [](LinuxShell& shell, ShellWindow& caller, const page::ShellArgs& a) -> Reply {
       auto event = a.text("event");
       if (!event) return Error{event.error()};
       if (!is_valid_event_name(*event)) return a.error("event", kEventNameRule);
       EventTarget target = EventTarget::any();
       if (const Json* t = a.find("target")) {
         auto parsed = EventTarget::from_json(*t);
         if (!parsed) return a.error("target", parsed.error());
         target = std::move(*parsed);
       }
       // The page's number for its callback; deliver puts the handler of each planned delivery
       // into the script it runs.
       auto handler = a.unsigned_number("handler");
       if (!handler) return Error{handler.error()};
       // The id returned here is what the page later passes to unlisten as `eventId`.
       return json_answer(
           shell.events().listen(caller.label, std::move(*event), std::move(target), *handler));
     }},
    {"plugin:event|unlisten",
     [](LinuxShell& shell, ShellWindow& caller, const page::ShellArgs& a) -> Reply {
       auto event = a.text("event");
       if (!event) return Error{event.error()};
       auto id = a.unsigned_number("eventId");
       if (!id) return Error{id.error()};
       // A larger number is left alone instead of being narrowed: cut to 32 bits, 4294967297 would
       // become 1 and could name another listener. The page gets null either way.
       if (*id <= UINT32_MAX)
         shell.events().unlisten(caller.label, *event, static_cast<EventId>(*id));
       return null();
     }},
    {"plugin:event|emit", [](LinuxShell& shell, ShellWindow&,
                             const page::ShellArgs& a) { return emit(shell, a, false); }},
    {"plugin:event|emit_to", [](LinuxShell& shell, ShellWindow&,
                                const page::ShellArgs& a) { return emit(shell, a, true); }},

    {"plugin:app|version",
     [](LinuxShell& shell, ShellWindow&, const page::ShellArgs&) -> Reply {
       return json_answer(shell.context().description.version);
     }},
    {"plugin:app|name",
     [](LinuxShell& shell, ShellWindow&, const page::ShellArgs&) -> Reply {
       return json_answer(shell.context().description.product_name);
     }},
    {"plugin:app|identifier",
     [](LinuxShell& shell, ShellWindow&, const page::ShellArgs&) -> Reply {
       return json_answer(shell.context().description.identifier);
     }},
    {"plugin:app|supports_multiple_windows",
     [](LinuxShell&, ShellWindow&, const page::ShellArgs&) -> Reply { return json_answer(true); }},
    {"plugin:app|toolkit_version",
     [](LinuxShell&, ShellWindow&, const page::ShellArgs&) -> Reply {
       // These calls report the library loaded at run time, which may be newer than the headers
       // the program was built with.
       return json_answer("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                          std::to_string(webkit_get_minor_version()) + "." +
                          std::to_string(webkit_get_micro_version()));
     }},

    // Answered only when the restart fails: otherwise this process ends.
    {"plugin:process|restart",
     [](LinuxShell& shell, ShellWindow&, const page::ShellArgs&) -> Reply {
       if (auto restarted = shell.restart_now(); !restarted) return Error{restarted.error()};
       // The empty reply makes on_page_message leave the promise pending.
       return std::nullopt;
     }},
};

// Searched before the `label` argument is read, so a page may call these without naming a window.
const ShellCommands::QueryRow ShellCommands::kQueryRows[] = {
    {"get_all_windows",
     [](LinuxShell& shell, const page::ShellArgs&) -> Reply {
       Json labels = Json::array();
       for (const auto& [label, w] : shell.windows_) labels.push_back(label);
       return json_answer(labels);
     }},
    {"cursor_position",
     [](LinuxShell& shell, const page::ShellArgs&) -> Reply {
       auto p = shell.cursor_now();
       // An error rather than null, unlike the monitor queries, which answer null when they find
       // nothing.
       if (!p) return make_error("no pointer device");
       return json_answer(page::position_json(p->x, p->y));
     }},
    {"primary_monitor",
     [](LinuxShell& shell, const page::ShellArgs&) -> Reply {
       std::string name;
       auto m = shell.primary_now(&name);
       return json_answer(m ? page::monitor_json(*m, name) : Json(nullptr));
     }},
    {"available_monitors",
     [](LinuxShell& shell, const page::ShellArgs&) -> Reply {
       std::vector<std::string> names;
       // Fills `names` in step with the monitors: names[i] belongs to monitors[i].
       const auto monitors = shell.monitors_now(&names);
       Json list = Json::array();
       for (size_t i = 0; i < monitors.size(); ++i)
         list.push_back(page::monitor_json(monitors[i], names[i]));
       return json_answer(list);
     }},
    {"monitor_from_point",
     [](LinuxShell& shell, const page::ShellArgs& a) -> Reply {
       auto x = a.value("x");
       if (!x) return Error{x.error()};
       auto y = a.value("y");
       if (!y) return Error{y.error()};
       // One message covers both coordinates, so it is reported under `x` even when `y` is the one
       // that is not a number.
       if (!x->is_number() || !y->is_number()) return a.error("x", "expected numbers `x` and `y`");
       // The cast drops the fraction towards zero: 10.9 becomes 10 and -0.5 becomes 0.
       const PhysicalPosition p{static_cast<int32_t>(x->get<double>()),
                                static_cast<int32_t>(y->get<double>())};
       std::vector<std::string> names;
       const auto monitors = shell.monitors_now(&names);
       // The first match wins, which decides the answer where mirrored monitors cover the same
       // point.
       for (size_t i = 0; i < monitors.size(); ++i) {
         if (page::monitor_contains(monitors[i], p)) {
           return json_answer(page::monitor_json(monitors[i], names[i]));
         }
       }
       // A point outside all monitors is a valid question, so the answer is null and not an error.
       return null();
     }},
};

// Each row acts on the window named by `label`, which need not be the window that made the call.
const ShellCommands::WindowRow ShellCommands::kWindowRows[] = {
    {"show",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       shell.show_now(t.w);
       return null();
     }},
    {"hide",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       shell.hide_now(t.w);
       return null();
     }},
    {"set_focus",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       shell.focus_now(t.w);
       return null();
     }},
    {"set_position",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs& a) -> Reply {
       auto pos = a.position("value", t.scale);
       if (!pos) return Error{pos.error()};
       shell.move_now(t.w, *pos);
       return null();
     }},
    {"set_ignore_cursor_events",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs& a) -> Reply {
       auto ignore = a.boolean("value");
       if (!ignore) return Error{ignore.error()};
       shell.ignore_cursor_now(t.w, *ignore);
       return null();
     }},
    {"start_dragging",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       if (auto dragging = shell.start_drag_now(t.w); !dragging) return Error{dragging.error()};
       return null();
     }},

    {"is_visible",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       // The cast matters: gboolean is an int and would reach the page as 1 instead of true. The
       // flag tells shown from hidden, so a minimized window still counts as visible.
       return json_answer(static_cast<bool>(gtk_widget_get_visible(t.widget)));
     }},
    {"is_focused",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       // Read from the shell's own record of the focus, not asked of GTK.
       return json_answer(t.w.focused);
     }},
    {"is_enabled",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(static_cast<bool>(gtk_widget_is_sensitive(t.widget)));
     }},
    {"is_decorated",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(static_cast<bool>(gtk_window_get_decorated(t.w.window)));
     }},
    {"is_resizable",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(static_cast<bool>(gtk_window_get_resizable(t.w.window)));
     }},
    {"is_always_on_top",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       // This answer and the next three come from the window's definition, so they tell what was
       // configured and not what the window manager made of it.
       return json_answer(t.w.def.always_on_top);
     }},
    {"is_maximizable",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(t.w.def.maximizable);
     }},
    {"is_minimizable",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(t.w.def.minimizable);
     }},
    {"is_closable",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(t.w.def.closable);
     }},
    {"is_maximized",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       return json_answer(static_cast<bool>(gtk_window_is_maximized(t.w.window)));
     }},
    {"is_minimized",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) {
       // Asked of the GDK window, so a window that has never been realized counts as not
       // minimized.
       return has_state(t, GDK_WINDOW_STATE_ICONIFIED);
     }},
    {"is_fullscreen",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) {
       return has_state(t, GDK_WINDOW_STATE_FULLSCREEN);
     }},
    {"title",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       // Null when no title was set; the page then gets an empty string.
       const char* title = gtk_window_get_title(t.w.window);
       return json_answer(std::string(title ? title : ""));
     }},
    {"scale_factor",
     [](LinuxShell&, const Target& t, const page::ShellArgs&) -> Reply {
       // Sent as a floating-point number although the scale is whole here.
       return json_answer(static_cast<double>(t.scale));
     }},
    {"outer_position",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       const auto p = shell.outer_position_now(t.w);
       return json_answer(page::position_json(p.x, p.y));
     }},
    {"inner_position",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       const auto p = shell.inner_position_now(t.w);
       return json_answer(page::position_json(p.x, p.y));
     }},
    {"inner_size", [](LinuxShell&, const Target& t, const page::ShellArgs&) { return size(t, false); }},
    {"outer_size", [](LinuxShell&, const Target& t, const page::ShellArgs&) { return size(t, true); }},
    {"current_monitor",
     [](LinuxShell& shell, const Target& t, const page::ShellArgs&) -> Reply {
       GdkDisplay* display = gdk_display_get_default();
       // Null before the window is realized; the primary monitor then stands in, or JSON null
       // where there is none.
       GdkMonitor* m = t.gdk ? gdk_display_get_monitor_at_window(display, t.gdk) : nullptr;
       if (!m) {
         std::string name;
         auto primary = shell.primary_now(&name);
         return json_answer(primary ? page::monitor_json(*primary, name) : Json(nullptr));
       }
       const char* model = gdk_monitor_get_model(m);
       std::vector<std::string> names;
       const auto monitors = shell.monitors_now(&names);
       for (size_t i = 0; i < monitors.size(); ++i) {
         // Matches by position: monitors_now must list the monitors in GDK's own index order, or
         // the geometry of one would be sent with the name of another.
         if (gdk_display_get_monitor(display, static_cast<int>(i)) == m) {
           return json_answer(page::monitor_json(monitors[i], model ? model : ""));
         }
       }
       return null();
     }},
};

// Splits on the prefix: "plugin:window|show" goes on as "show" to the window tables, and any other
// key is looked up whole. The caller is not passed on for window commands, which name their window
// in the arguments.
std::optional<Answer> LinuxShell::serve_shell_command(ShellWindow& caller, const std::string& key,
                                                      const Json& args) {
  constexpr std::string_view kWindowPrefix = "plugin:window|";
  const page::ShellArgs a(key, args);
  if (key.starts_with(kWindowPrefix)) {
    // Cuts a view and not a new string, so the command stays valid as long as `key` does.
    return serve_window_command(std::string_view(key).substr(kWindowPrefix.size()), a);
  }
  const auto* row = ShellCommands::find<ShellCommands::ShellRow>(ShellCommands::kShellRows, key);
  if (!row) return make_error(page::command_not_served(key));
  return row->body(*this, caller, a);
}

// Queries come first, then the label, then the window rows. An unknown command without a label is
// therefore answered with the error about the label.
std::optional<Answer> LinuxShell::serve_window_command(std::string_view command,
                                                       const page::ShellArgs& a) {
  using C = ShellCommands;
  if (const auto* query = C::find<C::QueryRow>(C::kQueryRows, command)) {
    return query->body(*this, a);
  }

  auto label = a.text("label");
  if (!label) return Error{label.error()};
  ShellWindow* found = find_window(*label);
  if (!found) return make_error(page::window_not_found(*label));
  GtkWidget* widget = GTK_WIDGET(found->window);
  // Gathered afresh for each call, because the GDK window appears only on realization and the
  // scale can change when the window moves to another monitor.
  const C::Target target{*found, widget, gtk_widget_get_window(widget), scale_of(*found)};

  const auto* row = C::find<C::WindowRow>(C::kWindowRows, command);
  if (!row) {
    // The prefix was cut off by serve_shell_command and is put back, so the error shows the key
    // the page used.
    return make_error(
        page::command_not_served(std::string("plugin:window|") + std::string(command)));
  }
  return row->body(*this, target, a);
}

}  // namespace tavrine::linux_shell
