#pragma once
// Esc while a dictation records cancels it: the recording is dropped, its live
// session closes without a final text, nothing reaches the engine or the
// clipboard, and the HUD shows "canceled". Esc is taken from the other
// programs only while a dictation records.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hotkey.hpp"
#include "platform/shell.hpp"

namespace tavrine {

// Managed state: the Esc shortcuts registered for the dictation recording now.
// The mutex is held across a change, so that one change runs at a time.
struct CancelKey {
  std::mutex mu;
  std::shared_ptr<HotkeyFacility> facility;
  std::vector<Shortcut> registered;
};

// Takes Esc for `dictation` while it records: alone and with the hotkey's
// modifiers, which may still be down. Nothing without a hotkey facility, or
// once that dictation has stopped.
void arm_cancel_key(const ShellHandle& app, uint64_t dictation);
// Gives Esc back. Every way a recording ends calls it.
void disarm_cancel_key(const ShellHandle& app);
// Esc's action: ends `dictation` as below, says so in the log and shows
// "canceled"; nothing when it is no longer the one recording.
void cancel_dictation(const ShellHandle& app, uint64_t dictation);

// Ends `dictation` without a finish step: the recorder drops the capture and a
// live session closes without a commit. False when it was no longer the one
// recording.
bool drop_dictation(const ShellHandle& app, uint64_t dictation);

}  // namespace tavrine
