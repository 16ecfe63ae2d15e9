// A small program on the real GTK/WebKit shell, with pages of its own, for the
// shell's integration test: its set-up places and shows the HUD and the button
// window and builds the tray; its commands let a test script reach every path
// of the bridge (answers from worker threads, events from the core, a dropped
// reply, exit codes, the opener) and wait for the test driver at gates.
//
// Environment: TAVRINE_PROBE_GATES (folder where the driver opens gates),
// TAVRINE_PROBE_FAIL_SETUP (set-up fails), TAVRINE_PROBE_GENERATION (set by the
// probe itself for the restarted process).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "context/app_description.hpp"
#include "context/asset_table.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/opener.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {
const AssetTable& probe_assets();
}

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using linux_shell::run_linux_shell;
using linux_shell::ShellHooks;

void mark(const std::string& text) {
  std::fprintf(stderr, "probe: %s\n", text.c_str());
  std::fflush(stderr);
}

// How many restarts led to this process: 0 for the first start.
int g_generation = 0;
int generation() { return g_generation; }

const Json* arg(const PageCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

Result<void> probe_setup(const ShellHandle& app) {
  if (std::getenv("TAVRINE_PROBE_FAIL_SETUP")) return make_error("probe setup refused");

  // As the program's set-up does on a 1920 x 1080 screen without reserved bars.
  (void)app->set_ignore_cursor_events("hud", true);
  (void)app->set_window_position("hud", {750, 992});
  (void)app->show_window("hud");
  (void)app->set_window_position("mic", {1700, 900});
  (void)app->show_window("mic");

  auto png = lookup_asset(probe_assets(), "/tray.png");
  if (!png) {
    // Other pages than the probe's own: no tray then.
    mark("setup done without a tray, pid " + std::to_string(getpid()));
    return {};
  }
  auto image = app->decode_image(*png);
  if (!image) return Error{image.error()};
  std::weak_ptr<Shell> weak = app;
  auto tray = app->build_tray("tray", *image,
                              {{"status", "Tavrine \xE2\x80\x94 idle", false},
                               {"settings", "Settings\xE2\x80\xA6", true},
                               {"quit", "Quit Tavrine", true}},
                              [weak](std::string_view id) {
                                mark("tray " + std::string(id));
                                auto shell = weak.lock();
                                if (!shell) return;
                                if (id == "settings") {
                                  (void)shell->show_window("settings");
                                  (void)shell->focus_window("settings");
                                } else if (id == "quit") {
                                  shell->exit_app(0);
                                }
                              });
  if (!tray) return tray;
  // As the program does: a close of the settings window only hides it.
  app->on_window_event("settings", [weak](WindowEvent& ev) {
    if (ev.kind != WindowEvent::Kind::CloseRequested) return;
    ev.prevent_close();
    if (auto shell = weak.lock()) (void)shell->hide_window("settings");
    mark("settings close prevented");
  });
  mark("setup done, pid " + std::to_string(getpid()) + ", generation " +
       std::to_string(generation()));
  return {};
}

rt::Task<void> echo_later(Reply reply, Json value, int ms) {
  co_await rt::sleep_for(std::chrono::milliseconds(ms));
  reply(json_answer(value));
}

rt::Task<void> drop(Reply) { co_return; }

// Answers once the driver has made the gate's file, or after 30 s.
rt::Task<void> wait_for_gate(Reply reply, std::filesystem::path file) {
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(file)) {
      reply(json_answer(true));
      co_return;
    }
    co_await rt::sleep_for(50ms);
  }
  reply(make_error("gate " + file.filename().string() + " was not opened"));
}

// Each command answers now, or from a task on the runtime's workers.
bool probe_command(const ShellHandle& app, PageCall& call) {
  const std::string& name = call.name;
  if (name == "load_config") {
    call.reply(json_answer(Json{{"hotkey", "F9"}, {"mic_button", true}}));
  } else if (name == "probe_mark") {
    const Json* text = arg(call, "text");
    mark(text && text->is_string() ? text->get<std::string>() : "?");
    call.reply(null_answer());
  } else if (name == "probe_generation") {
    call.reply(json_answer(generation()));
  } else if (name == "slow_echo") {
    const Json* value = arg(call, "value");
    const Json* ms = arg(call, "ms");
    app->runtime().spawn(echo_later(call.reply, value ? *value : Json(nullptr),
                                    ms && ms->is_number_unsigned() ? ms->get<int>() : 0));
  } else if (name == "core_emit") {
    const Json* event = arg(call, "event");
    const Json* count = arg(call, "count");
    if (!event || !event->is_string() || !count || !count->is_number_unsigned()) {
      call.reply(make_error("core_emit needs {event, count}"));
      return true;
    }
    // From a plain thread, as the pipeline sends its status events.
    std::thread([app, reply = call.reply, event = event->get<std::string>(),
                 count = count->get<int>()] {
      for (int i = 0; i < count; ++i) app->emit_event(event, Json{{"n", i}});
      reply(null_answer());
    }).detach();
  } else if (name == "probe_drop") {
    // The reply goes away unanswered; the shell answers for it.
    app->runtime().spawn(drop(std::move(call.reply)));
  } else if (name == "probe_gate") {
    const Json* gate = arg(call, "name");
    const char* folder = std::getenv("TAVRINE_PROBE_GATES");
    if (!gate || !gate->is_string() || !folder) {
      call.reply(make_error("probe_gate needs {name} and TAVRINE_PROBE_GATES"));
      return true;
    }
    const std::filesystem::path file = std::filesystem::path(folder) / gate->get<std::string>();
    app->runtime().spawn(wait_for_gate(call.reply, file));
  } else if (name == "probe_open") {
    const Json* target = arg(call, "target");
    if (!target || !target->is_string()) {
      call.reply(make_error("probe_open needs {target}"));
      return true;
    }
    auto opened = app->facilities().opener->open(target->get<std::string>());
    call.reply(opened ? null_answer() : Answer(make_error(opened.error())));
  } else if (name == "probe_exit") {
    const Json* code = arg(call, "code");
    const int c = code && code->is_number_integer() ? code->get<int>() : 0;
    call.reply(null_answer());
    std::thread([app, c] { app->exit_app(c); }).detach();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // A restart hands the environment on: the next process sees one more.
  if (const char* g = std::getenv("TAVRINE_PROBE_GENERATION")) g_generation = std::atoi(g);
  setenv("TAVRINE_PROBE_GENERATION", std::to_string(g_generation + 1).c_str(), 1);

  AppContext context = build_context_on_thread(probe_assets());
  ShellHooks hooks{probe_setup, probe_command};
  Error failed = run_linux_shell(std::move(context), std::make_unique<rt::StateRegistry>(),
                                 Facilities{}, std::move(hooks));
  std::fprintf(stderr, "error while running the probe: %s\n", failed.text.c_str());
  return 1;
}
