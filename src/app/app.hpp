#pragma once
#include <functional>

#include "platform/shell.hpp"

namespace tavrine {

// Start-up: builds the application on the shell and runs its event loop; does not return.
[[noreturn]] void run();

// The one-time set-up, on the event-loop thread once the windows exist.
// spawn_updates starts the background update thread (tests pass their own).
Result<void> setup_app(const ShellHandle& app,
                       const std::function<void(ShellHandle)>& spawn_updates);
Result<void> setup_app(const ShellHandle& app);

}  // namespace tavrine
