#pragma once
// The system clipboard, Unicode text only. Callable from any thread; the
// implementation does its work on the thread the platform requires.
#include <string>

#include "platform/result.hpp"

namespace tavrine {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard content; the text stays there after the call.
  virtual Result<void> set_text(std::string text) = 0;
  virtual Result<std::string> get_text() = 0;
};

}  // namespace tavrine
