#pragma once
// The system clipboard, Unicode text only. Callable from any thread; the
// implementation does its work on the thread the platform requires.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace tavrine {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard content; the text stays there after the call.
  virtual Result<void> set_text(std::string text) = 0;
  virtual Result<std::string> get_text() = 0;

  // How often the text set last has been asked for (by anyone, this program
  // included). A paste keystroke is asynchronous: the target asks for the text
  // when it handles the key, so the next set_text must wait for that request or
  // the target pastes the newer text.
  virtual uint64_t requests() { return 0; }
  // Waits until requests() exceeds `seen`, at most `limit`; true when it did.
  virtual bool wait_requests_above(uint64_t /*seen*/, std::chrono::milliseconds /*limit*/) {
    return true;
  }
};

}  // namespace tavrine
