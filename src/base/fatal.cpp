#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavrine {

// Internal invariants end the program; there is no console, so stderr is all there is.
[[noreturn]] void fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tavrine
