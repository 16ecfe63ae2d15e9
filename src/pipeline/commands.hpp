#pragma once
// The dictation's and the hotkey's command rows (joined with the others in app/).
#include <span>

#include "core/router.hpp"

namespace tavrine {

std::span<const CommandRow> pipeline_commands();  // pipeline/commands.cpp
std::span<const CommandRow> hotkey_commands();    // pipeline/hotkey_commands.cpp

}  // namespace tavrine
