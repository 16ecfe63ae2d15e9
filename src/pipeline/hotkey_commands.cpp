/*
 * Puts the hotkey functions behind two commands: one changes the hotkey and answers null or the
 * failure, the other answers the stored hotkey error as JSON, or null when none is set.
 */
#include "pipeline/commands.hpp"

#include "core/router.hpp"
#include "pipeline/hotkey.hpp"

namespace tavrine {

namespace {

const CommandRow kHotkeyCommands[] = {
    {"set_hotkey",
     [](const CallArgs& a) -> Answer {
       auto hotkey = a.text("hotkey");
       if (!hotkey) return error_answer(hotkey);
       auto changed = set_hotkey(a.app(), *hotkey);
       if (!changed) return error_answer(changed);
       return null_answer();
     },
     {}},
    {"hotkey_status",
     [](const CallArgs&) -> Answer {
       auto status = hotkey_status();
       if (!status) return null_answer();
       return json_answer(*status);
     },
     {}},
};

}  // namespace

std::span<const CommandRow> hotkey_commands() { return kHotkeyCommands; }

}  // namespace tavrine
