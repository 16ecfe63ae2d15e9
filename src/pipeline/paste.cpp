#include "pipeline/paste.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/debug_log.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"

namespace tavrine {

namespace {

// The clipboard's new content has to reach the programs that watch it before
// the keystroke asks for it.
constexpr auto kClipboardSettle = std::chrono::milliseconds(120);
// How long a paste may take to ask for the text before the next text may replace
// it. A target that never asks (it ignores Control+V) costs this once.
constexpr auto kPasteReadLimit = std::chrono::milliseconds(1000);

void log_inject(const ShellHandle& app, const std::string& msg) {
  log_debug(app, "inject: " + msg);
}

// Control down, V clicked, Control up: all three are always sent, so that a
// failed press never leaves the sequence half done. The first failure counts.
Result<void> send_paste_keys(Keyboard* keyboard) {
  if (!keyboard) return make_error("keyboard simulation is not available in this build");
  auto session = keyboard->open();
  if (!session) return make_error(session.error());

  std::optional<std::string> first_failure;
  auto note = [&](Result<void> sent) {
    if (!sent && !first_failure) first_failure = sent.error();
  };
  note((*session)->key(kVkControl, KeyAction::Press));
  note((*session)->key(kVkV, KeyAction::Click));
  note((*session)->key(kVkControl, KeyAction::Release));
  // Closing releases whatever is still held down.
  session->reset();

  if (first_failure) return make_error(std::move(*first_failure));
  return {};
}

}  // namespace

Result<std::string> inject_text(const ShellHandle& app, std::string text) {
  Facilities& facilities = app->facilities();
  std::shared_ptr<Clipboard> clipboard = facilities.clipboard;
  if (!clipboard) return make_error("the clipboard is not available in this build");

  if (auto set = clipboard->set_text(text); !set) return make_error(set.error());

  auto read_back = clipboard->get_text();
  const bool verified = read_back.ok() && *read_back == text;
  log_inject(app, std::string("clipboard set, verified=") + (verified ? "true" : "false"));

  std::this_thread::sleep_for(kClipboardSettle);

  std::shared_ptr<Keyboard> keyboard = facilities.keyboard;
  const uint64_t requests_before_keys = clipboard->requests();
  const Result<void> keys = send_paste_keys(keyboard.get());
  // Sentence after sentence: the target must have fetched this text before the
  // caller's next paste replaces it.
  const PasteRead read = keys
                             ? clipboard->wait_requests_above(requests_before_keys, kPasteReadLimit)
                             : PasteRead::Unknown;
  if (!keys) {
    log_inject(app, "Ctrl+V failed: " + keys.error());
    return make_error(keys.error());
  }
  log_inject(app, "Ctrl+V sent");
  // Nobody fetched the text, so nothing was pasted (the focus is on something
  // that takes no paste, or that ignored the keys).
  if (read == PasteRead::NotAsked) {
    const std::string why = "no program asked for the text within 1 s of the paste keys";
    log_inject(app, "not pasted: " + why);
    return make_error(why);
  }
  log_inject(app, "done \xE2\x86\x92 pasted (text kept in clipboard)");
  return std::string("pasted");
}

}  // namespace tavrine
