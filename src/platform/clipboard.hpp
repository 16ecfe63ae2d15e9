#pragma once
// The system clipboard, Unicode text only. Callable from any thread; the
// implementation does its work on the thread the platform requires.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace tavrine {

// Whether the text set last was asked for after a given moment.
enum class PasteRead { Asked, NotAsked, Unknown };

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
  // The paste keys are about to go to whatever has the keyboard focus now:
  // from here on only that program's requests (from any of its connections)
  // count, wherever the focus moves meanwhile.
  virtual void note_paste_target() {}
  // Waits until requests() exceeds `seen`, at most `limit`. Unknown where it
  // cannot be told: the wait cannot run on this thread, or another program took
  // the clipboard over meanwhile and answers the requests now.
  virtual PasteRead wait_requests_above(uint64_t /*seen*/, std::chrono::milliseconds /*limit*/) {
    return PasteRead::Unknown;
  }
};

}  // namespace tavrine
