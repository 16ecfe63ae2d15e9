#include "pipeline/cancel.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/debug_log.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/fsm.hpp"
#include "pipeline/hotkey.hpp"
#include "pipeline/streaming.hpp"
#include "platform/accelerator.hpp"

namespace tavrine {

namespace {

// With the state's mutex held.
void unregister_all(CancelKey& key) {
  for (const Shortcut& s : key.registered) (void)key.facility->unregister_shortcut(s);
  key.registered.clear();
  key.facility.reset();
}

}  // namespace

void arm_cancel_key(const ShellHandle& app, uint64_t dictation) {
  std::shared_ptr<HotkeyFacility> facility = app->facilities().hotkeys;
  if (!facility) return;
  CancelKey& key = app->state().get<CancelKey>();
  std::lock_guard lock(key.mu);
  if (key.facility) unregister_all(key);
  // A stop that came first has given Esc back already, or will after this.
  if (!fsm_is_running(app->state().get<Fsm>(), dictation)) return;

  const Shortcut escape = *parse_accelerator("Escape");
  std::vector<Shortcut> wanted{escape};
  const std::optional<Shortcut> hotkey = held_hotkey(app);
  if (hotkey && hotkey->modifiers != 0) wanted.push_back({hotkey->modifiers, escape.key});
  // A hotkey on Esc itself stays the hotkey.
  if (hotkey) std::erase(wanted, *hotkey);

  key.facility = facility;
  ShellHandle owner = app;
  for (const Shortcut& s : wanted) {
    auto registered = facility->register_shortcut(s, [owner, dictation](ShortcutState state) {
      if (state == ShortcutState::Pressed) cancel_dictation(owner, dictation);
    });
    if (registered) {
      key.registered.push_back(s);
    } else {
      log_debug(
          app, "cancel key " + accelerator_text(s) + " not available (" + registered.error() + ")");
    }
  }
}

void disarm_cancel_key(const ShellHandle& app) {
  CancelKey& key = app->state().get<CancelKey>();
  std::lock_guard lock(key.mu);
  if (key.facility) unregister_all(key);
}

bool drop_dictation(const ShellHandle& app, uint64_t dictation) {
  if (!fsm_end_of(app->state().get<Fsm>(), dictation)) return false;
  disarm_cancel_key(app);
  // The recorder drops the capture; nobody waits for its answer.
  (void)send_stop(app);
  // The live session ends without a commit, so no final text is asked for.
  if (auto handle = take_stream_handle(app->state().get<Streaming>(), dictation)) {
    (void)handle->control.send(StreamControl::Cancel);
  }
  return true;
}

void cancel_dictation(const ShellHandle& app, uint64_t dictation) {
  if (!drop_dictation(app, dictation)) return;
  log_debug(app, "cancel: dictation " + std::to_string(dictation) + " canceled, nothing written");
  emit_hud(app, HudPayload::of("canceled"));
}

}  // namespace tavrine
