#pragma once
// The entry to the GTK/WebKit application shell. No toolkit header here, so the
// program's start-up code can include it.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "context/app_description.hpp"
#include "platform/facilities.hpp"
#include "platform/shell.hpp"
#include "runtime/state_registry.hpp"

namespace tavrine::linux_shell {

struct ShellHooks {
  // Runs once on the event-loop thread, after the windows exist and before the loop.
  std::function<Result<void>(const ShellHandle&)> setup;
  // Every application command (a name without "plugin:") of a local page, on the
  // event-loop thread. False: no such command; the shell rejects the call.
  std::function<bool(const ShellHandle&, PageCall&)> on_command;
};

// Opens the display, creates the windows of the context (hidden), calls setup,
// then runs the event loop. Comes back only when the shell cannot start (no
// display); otherwise the process ends inside: with the code given to
// exit_app, with 0 after restart_app, with 1 after a failed setup (one line on
// stderr). Facilities left empty are filled where the shell has its own (the
// opener).
[[nodiscard]] Error run_linux_shell(AppContext context, std::unique_ptr<rt::StateRegistry> states,
                                    Facilities facilities, ShellHooks hooks);

}  // namespace tavrine::linux_shell
