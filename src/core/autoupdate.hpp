#pragma once
// The background update loop: its own plain thread, a pass 90 s after start and
// then 6 hours after the end of each pass.
#include <chrono>
#include <functional>

#include "core/update_commands.hpp"
#include "platform/shell.hpp"

namespace tavrine {

inline constexpr std::chrono::seconds kAutoupdateFirstDelay{90};
inline constexpr std::chrono::seconds kAutoupdateInterval{21600};
inline constexpr std::chrono::seconds kAutoupdateIdlePoll{30};

// Blocks the loop thread for a wait; answers false to end the loop, which only
// a test's clock does.
using LoopSleep = std::function<bool(std::chrono::seconds)>;

// True while a dictation records or its finish step still runs; the wiring
// gives it, so the loop knows nothing of the dictation's state.
using DictationBusy = std::function<bool()>;

struct AutoupdateDeps {
  LoopSleep sleep;     // empty: the thread really sleeps
  DictationBusy busy;  // empty: never busy
  ManifestAddresses addresses = default_manifest_addresses();
};

// The thread body; returns only when deps.sleep ends it or a restart has begun.
void autoupdate_loop(ShellHandle app, AutoupdateDeps deps = {});

// Starts the loop thread, detached; stops the program with "failed to spawn
// thread: ..." when the thread cannot be made.
void spawn_autoupdate_thread(ShellHandle app, DictationBusy busy);

}  // namespace tavrine
