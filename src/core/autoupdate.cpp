#include "core/autoupdate.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "pipeline/fsm.hpp"

namespace tavrine {
namespace {

enum class PassEnd { Done, Stopped, Restarted };

// Blocks this plain thread until a task on the runtime has its result. Through
// an optional: a value crossing co_spawn must be default-constructible.
template <class T>
T run_to_end(const ShellHandle& app, rt::Task<T> task) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> {
    T value = co_await std::move(t);
    co_return std::optional<T>(std::move(value));
  };
  return std::move(*app->runtime().block_on(wrapped(std::move(task))));
}

PassEnd update_pass(const ShellHandle& app, const AutoupdateDeps& deps, const LoopSleep& sleep) {
  UpdateCheck outcome = run_to_end(app, check_for_update(app, deps.addresses));
  if (!outcome) {
    log_debug(app, "autoupdate: check failed: " + outcome.error());
    return PassEnd::Done;
  }
  if (!outcome.value()) {
    log_debug(app, "autoupdate: check ok — already latest");
    return PassEnd::Done;
  }
  const std::string version = outcome.value()->version;
  log_debug(app, "autoupdate: found v" + version + ", installing");
  Result<void> installed =
      run_to_end(app, update_download_and_install(app, std::move(*outcome.value())));
  if (!installed) {
    log_debug(app, "autoupdate: install failed: " + installed.error());
    return PassEnd::Done;
  }
  // A restart in the middle of a dictation would lose it.
  while (fsm_active(app->state().get<Fsm>())) {
    if (!sleep(kAutoupdateIdlePoll)) return PassEnd::Stopped;
  }
  log_debug(app, "autoupdate: v" + version + " installed — relaunching");
  app->restart_app();
  return PassEnd::Restarted;
}

}  // namespace

void autoupdate_loop(ShellHandle app, AutoupdateDeps deps) {
  LoopSleep sleep = deps.sleep ? deps.sleep : LoopSleep([](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  });
  if (!sleep(kAutoupdateFirstDelay)) return;
  for (;;) {
    // Read at every pass, so a change of the switch counts from the next one.
    if (load_config(app).auto_update) {
      if (update_pass(app, deps, sleep) != PassEnd::Done) return;
    }
    if (!sleep(kAutoupdateInterval)) return;
  }
}

void spawn_autoupdate_thread(ShellHandle app) {
  try {
    std::thread([app = std::move(app)]() mutable { autoupdate_loop(std::move(app)); }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace tavrine
