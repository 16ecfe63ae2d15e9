#include "pipeline/paste.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/debug_log.hpp"
#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"

namespace tavrine {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The clipboard's new content has to reach the programs that watch it before
// the keystroke asks for it.
constexpr milliseconds kClipboardSettle{120};
// How long the focused program may take to ask for the text. Until then no other
// text may replace it: a busy program that reads the keys late would paste that
// one instead.
constexpr milliseconds kPasteReadLimit{2500};
// People let go of the key before the modifiers of a chord; Control+Shift+V is
// no paste.
constexpr milliseconds kModifierWait{1000};
constexpr milliseconds kModifierPoll{10};
void log_inject(const ShellHandle& app, const std::string& msg) {
  log_debug(app, "inject: " + msg);
}

}  // namespace

struct PasteTurn::State {
  ShellHandle app;
  std::shared_ptr<PasteCoordinator> lane;
  uint64_t id = 0;
  std::mutex mu;                       // one paste of this place at a time
  std::optional<std::string> failure;  // the first piece that did not land
  std::string unlanded;                // what did not land, kept on the clipboard

  ~State() { lane->leave(id); }
};

namespace {

// Waits, at most kModifierWait, until the user holds no modifier.
bool modifiers_let_go(KeyboardSession& session) {
  const auto deadline = Clock::now() + kModifierWait;
  while (session.modifiers_held()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kModifierPoll);
  }
  return true;
}

// Control down, V clicked, Control up: all three are always sent, so that a
// failed press never leaves the sequence half done. The first failure counts.
Result<void> send_paste_keys(KeyboardSession& session) {
  std::optional<std::string> first_failure;
  auto note = [&](Result<void> sent) {
    if (!sent && !first_failure) first_failure = sent.error();
  };
  note(session.key(kVkControl, KeyAction::Press));
  note(session.key(kVkV, KeyAction::Click));
  note(session.key(kVkControl, KeyAction::Release));
  if (first_failure) return make_error(std::move(*first_failure));
  return {};
}

struct Keyed {
  Result<void> keys;
  PasteRead read = PasteRead::Unknown;
};

// One keystroke and the wait for its request; the session (and a key lent v for
// it) lasts until the target has asked or the wait is over.
Keyed key_and_wait(Keyboard* keyboard, Clipboard& clipboard) {
  Keyed out;
  if (!keyboard) {
    out.keys = make_error("keyboard simulation is not available in this build");
    return out;
  }
  auto session = keyboard->open();
  if (!session) {
    out.keys = make_error(session.error());
    return out;
  }
  if (!modifiers_let_go(**session)) {
    out.keys = make_error("the paste keys were not sent: a modifier key is still held down");
    return out;
  }
  clipboard.note_paste_target();
  const uint64_t before = clipboard.requests();
  out.keys = send_paste_keys(**session);
  if (out.keys) out.read = clipboard.wait_requests_above(before, kPasteReadLimit);
  return out;
}

}  // namespace

PasteTurn::PasteTurn(const ShellHandle& app) : state_(std::make_shared<State>()) {
  state_->app = app;
  state_->lane = app->facilities().paste_coordinator;
  state_->id = state_->lane->join();
}

bool PasteTurn::all_landed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return !state_->failure;
}

Result<std::string> PasteTurn::paste(std::string text, std::stop_token stop) {
  if (!state_) return make_error("no place to paste from");
  State& s = *state_;
  const ShellHandle& app = s.app;
  std::lock_guard mine(s.mu);
  Facilities& facilities = app->facilities();
  std::shared_ptr<Clipboard> clipboard = facilities.clipboard;
  if (!clipboard) return make_error("the clipboard is not available in this build");

  PasteCoordinator& lane = *s.lane;
  if (!lane.enter(s.id, stop)) return make_error("the paste was stopped: the program is ending");
  struct Exit {
    PasteCoordinator& lane;
    uint64_t id;
    ~Exit() { lane.exit(id); }
  } exit{lane, s.id};
  // Counted from here: a press during the settle below takes the keys as much
  // as one during the keystroke.
  const uint64_t presses = lane.presses();

  if (s.failure) {
    // The user pastes the rest by hand: all of it, in order.
    s.unlanded += text;
    (void)clipboard->set_text(s.unlanded);
    log_inject(app, "not keyed: an earlier piece did not land; the clipboard holds the rest");
    return make_error(*s.failure);
  }

  auto fail = [&](std::string why) -> Result<std::string> {
    s.failure = why;
    s.unlanded = text;
    return make_error(std::move(why));
  };

  if (auto set = clipboard->set_text(text); !set) return fail(set.error());

  auto read_back = clipboard->get_text();
  const bool verified = read_back.ok() && *read_back == text;
  log_inject(app, std::string("clipboard set, verified=") + (verified ? "true" : "false"));

  std::this_thread::sleep_for(kClipboardSettle);
  if (!lane.wait_hotkeys_up(stop)) return fail("the paste was stopped: the program is ending");

  std::shared_ptr<Keyboard> keyboard = facilities.keyboard;
  Keyed keyed = key_and_wait(keyboard.get(), *clipboard);
  // A hotkey pressed around the keystroke grabs the keys: once it is up, again.
  if (keyed.keys && keyed.read == PasteRead::NotAsked && lane.presses() != presses &&
      lane.wait_hotkeys_up(stop)) {
    keyed = key_and_wait(keyboard.get(), *clipboard);
  }
  if (!keyed.keys) {
    log_inject(app, "Ctrl+V failed: " + keyed.keys.error());
    return fail(keyed.keys.error());
  }
  log_inject(app, "Ctrl+V sent");
  // Nobody fetched the text, so nothing was pasted (the focus is on something
  // that takes no paste, or that ignored the keys).
  if (keyed.read == PasteRead::NotAsked) {
    static_assert(kPasteReadLimit == milliseconds{2500}, "the text says 2.5 s");
    const std::string why = "no program asked for the text within 2.5 s of the paste keys";
    log_inject(app, "not pasted: " + why);
    return fail(why);
  }
  log_inject(app, "done \xE2\x86\x92 pasted (text kept in clipboard)");
  return std::string("pasted");
}

Result<std::string> inject_text(const ShellHandle& app, std::string text, std::stop_token stop) {
  PasteTurn turn(app);
  return turn.paste(std::move(text), std::move(stop));
}

}  // namespace tavrine
