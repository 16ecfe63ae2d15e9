#include "platform/hotkey.hpp"
#include "platform/shell.hpp"

namespace tavrine {

// The dictation flow behind the hotkey arrives with the dictation state; until
// then no hotkey facility exists, so nothing calls this.
void on_hotkey_event(const ShellHandle&, ShortcutState) {}

}  // namespace tavrine
