#pragma once
#include "platform/shell.hpp"

namespace tavrine {

// Start-up: builds the application on the shell and runs its event loop; does not return.
[[noreturn]] void run();

// The one-time set-up, on the event-loop thread once the windows exist.
Result<void> setup_app(const ShellHandle& app);

}  // namespace tavrine
