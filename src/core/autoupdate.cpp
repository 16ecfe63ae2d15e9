#include "core/autoupdate.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/debug_log.hpp"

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
  // A restart while a dictation records or is still being pasted would lose it.
  while (deps.busy && deps.busy()) {
    if (!sleep(kAutoupdateIdlePoll)) return PassEnd::Stopped;
  }
  log_debug(app, "autoupdate: v" + version + " installed — relaunching");
  if (auto restarted = app->restart_app(); !restarted) {
    // This process runs on over the new installation; the facility knows it is
    // installed, so the next pass does not install it again.
    log_debug(app, "autoupdate: relaunch failed: " + restarted.error());
    return PassEnd::Done;
  }
  return PassEnd::Restarted;
}

// One pass that cannot end the thread: whatever it throws becomes a log line.
PassEnd guarded_pass(const ShellHandle& app, const AutoupdateDeps& deps, const LoopSleep& sleep) {
  try {
    // Read at every pass, so a change of the switch counts from the next one.
    if (!load_config(app).auto_update) return PassEnd::Done;
    return update_pass(app, deps, sleep);
  } catch (const std::exception& e) {
    log_debug(app, std::string("autoupdate: pass failed: ") + e.what());
  } catch (...) {
    log_debug(app, "autoupdate: pass failed: unknown error");
  }
  return PassEnd::Done;
}

}  // namespace

void autoupdate_loop(ShellHandle app, AutoupdateDeps deps) {
  LoopSleep sleep = deps.sleep ? deps.sleep : LoopSleep([](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  });
  if (!sleep(kAutoupdateFirstDelay)) return;
  for (;;) {
    if (guarded_pass(app, deps, sleep) != PassEnd::Done) return;
    if (!sleep(kAutoupdateInterval)) return;
  }
}

void spawn_autoupdate_thread(ShellHandle app, DictationBusy busy) {
  try {
    std::thread([app = std::move(app), busy = std::move(busy)]() mutable {
      AutoupdateDeps deps;
      deps.busy = std::move(busy);
      autoupdate_loop(std::move(app), std::move(deps));
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace tavrine
