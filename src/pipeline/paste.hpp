#pragma once
// Pasting into the focused application: the text goes on the clipboard, then a
// simulated Control+V. Blocks its thread (120 ms and the key work).
#include <string>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace tavrine {

// "pasted", or the first failure's text. The text stays on the clipboard.
Result<std::string> inject_text(const ShellHandle& app, std::string text);

}  // namespace tavrine
