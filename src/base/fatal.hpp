#pragma once
#include <string>

namespace tavrine {

// Internal invariants end the program: the message on stderr, exit code 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace tavrine
