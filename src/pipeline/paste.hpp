#pragma once
// Pasting into the focused application: the text goes on the clipboard, then a
// simulated Control+V, then a wait until the focused program has asked for the
// text. The rules of the paste live here: never while a modifier is held, never
// a new text on the clipboard while the last one may still be fetched, and
// the keys once more when a hotkey press took them. Which paste goes when (one
// at a time, in the order the dictations stopped, never while a hotkey is down)
// is the facilities' PasteCoordinator's. Blocks its thread.
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace tavrine {

// One dictation's place in the order of pastes, from its stop to the end of its
// finish step; copies share the place, which is left when the last one goes.
// A later place waits for the earlier ones, unless one of those has pasted
// nothing for a few seconds (a silent engine): that one then follows.
class PasteTurn {
 public:
  PasteTurn() = default;  // no place: pasting through it is refused
  explicit PasteTurn(const ShellHandle& app);

  // "pasted", or the failure's text. Once a piece has not landed, later pieces
  // send no keys: they join the text left on the clipboard for the user.
  Result<std::string> paste(std::string text, std::stop_token stop = {});
  // Whether every piece pasted so far has been taken by the focused program
  // (or could not be told apart from that).
  bool all_landed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pastes one text in a place of its own at the end of the order.
Result<std::string> inject_text(const ShellHandle& app, std::string text,
                                std::stop_token stop = {});

}  // namespace tavrine
