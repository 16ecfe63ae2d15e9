#pragma once
// The commands the pages may call: every area's rows, joined once.
#include <span>

#include "core/router.hpp"

namespace tavrine {

// The rows of core, the update commands, the dictation and the hotkey, in this order.
std::span<const CommandRow> command_table();

// dispatch_command over the whole table.
bool dispatch_command(const ShellHandle& app, PageCall& call);

}  // namespace tavrine
