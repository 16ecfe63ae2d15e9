/*
 * Plays the clipboard and keyboard sides of a paste and keeps a log of each. A successful set_text
 * opens a paste and the next wait_requests_above closes one, which is how overlapping pastes are
 * counted. FakeKeyboard::open hands out a session that writes its key actions and its close back
 * into the keyboard under the keyboard's mutex, so the keyboard must outlive its sessions.
 */
#include "fakes/fake_input.hpp"

#include <algorithm>

namespace tavrine::testing {

Result<void> FakeClipboard::set_text(std::string text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    thread_ = std::this_thread::get_id();
    sets_.push_back(text);
    // The attempt is already in sets_, but a failure leaves the content and the count of open
    // pastes as they were.
    if (set_fails_with) return make_error(*set_fails_with);
    content_ = text;
    most_at_once_ = std::max(most_at_once_, ++open_);
    hook = on_set;
  }
  // The hook runs on a copy and without the lock, so it can call the clipboard again.
  if (hook) hook(text);
  return {};
}

PasteRead FakeClipboard::wait_requests_above(uint64_t, std::chrono::milliseconds) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = read_delay;
  }
  // Sleeping without the lock lets another thread set text meanwhile. If A sets, B sets and then
  // A's wait ends, open_ goes 1, 2, 1 and most_at_once_ stays 2; pastes run one after the other
  // never take it above 1.
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  // A wait with no successful set before it must not take the count below zero.
  if (open_ > 0) --open_;
  last_wait_end_ = FakeClock::now();
  if (read_outcomes.empty()) return read_outcome;
  const PasteRead found = read_outcomes.front();
  read_outcomes.pop_front();
  return found;
}

Result<std::string> FakeClipboard::get_text() {
  std::lock_guard lock(mu_);
  ++gets_;
  last_get_at_ = FakeClock::now();
  // A scripted failure wins over get_returns, and that wins over the stored content. The read is
  // counted in each case.
  if (get_fails_with) return make_error(*get_fails_with);
  if (get_returns) return *get_returns;
  if (!content_) return make_error("empty");
  return *content_;
}

std::optional<std::string> FakeClipboard::content() const {
  std::lock_guard lock(mu_);
  return content_;
}
std::vector<std::string> FakeClipboard::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}
int FakeClipboard::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}
FakeClock::time_point FakeClipboard::last_get_at() const {
  std::lock_guard lock(mu_);
  return last_get_at_;
}
FakeClock::time_point FakeClipboard::last_wait_end() const {
  std::lock_guard lock(mu_);
  return last_wait_end_;
}
int FakeClipboard::most_at_once() const {
  std::lock_guard lock(mu_);
  return most_at_once_;
}
std::thread::id FakeClipboard::thread() const {
  std::lock_guard lock(mu_);
  return thread_;
}

class FakeKeyboardSession : public KeyboardSession {
 public:
  explicit FakeKeyboardSession(FakeKeyboard& owner) : owner_(owner) {}

  ~FakeKeyboardSession() override {
    // Settles a Control that was announced but never successfully released, so the coordinator is
    // not left believing it is down.
    if (control_told_) owner_.paste->paste_control(false);
    std::lock_guard lock(owner_.mu_);
    ++owner_.closes_;
    owner_.closed_at_ = FakeClock::now();
    owner_.released_on_close_.insert(owner_.released_on_close_.end(), down_.begin(), down_.end());
  }

  bool modifiers_held() override {
    std::lock_guard lock(owner_.mu_);
    return FakeClock::now() < owner_.modifiers_until;
  }

  Result<void> key(uint16_t vk, KeyAction action) override {
    // Control is announced before the hook and the press, and once until its release succeeds, so
    // a repeated press does not announce it twice.
    if (vk == kVkControl && action == KeyAction::Press && !control_told_ && owner_.paste) {
      owner_.paste->paste_control(true);
      control_told_ = true;
    }
    if (owner_.on_key) owner_.on_key({vk, action});
    auto told = [&](Result<void> r) {
      if (r && vk == kVkControl && action == KeyAction::Release && control_told_) {
        owner_.paste->paste_control(false);
        control_told_ = false;
      }
      return r;
    };
    std::lock_guard lock(owner_.mu_);
    if (owner_.actions_.empty()) owner_.first_key_at_ = FakeClock::now();
    owner_.actions_.push_back({vk, action});
    // A failing action is recorded but does not change down_. If the release of Control is
    // scripted to fail, Control stays in down_, control_told_ stays true, and the destructor both
    // sends the owed false and lists the key in released_on_close_.
    if (auto it = owner_.fails.find({vk, action}); it != owner_.fails.end()) {
      return told(make_error(it->second));
    }
    auto held = std::find(down_.begin(), down_.end(), vk);
    if (action == KeyAction::Press && held == down_.end()) down_.push_back(vk);
    if (action == KeyAction::Release && held != down_.end()) down_.erase(held);
    return told({});
  }

 private:
  FakeKeyboard& owner_;
  std::vector<uint16_t> down_;
  bool control_told_ = false;  // paste_control(true) owes its false
};

Result<std::unique_ptr<KeyboardSession>> FakeKeyboard::open() {
  std::lock_guard lock(mu_);
  ++opens_;
  opened_at_ = FakeClock::now();
  thread_ = std::this_thread::get_id();
  // Failed opens are counted and timed too, but make no session, so opens() then exceeds closes().
  if (open_fails_with) return make_error(*open_fails_with);
  return std::unique_ptr<KeyboardSession>(std::make_unique<FakeKeyboardSession>(*this));
}

std::vector<KeyEvent> FakeKeyboard::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}
int FakeKeyboard::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}
int FakeKeyboard::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}
std::vector<uint16_t> FakeKeyboard::released_on_close() const {
  std::lock_guard lock(mu_);
  return released_on_close_;
}
FakeClock::time_point FakeKeyboard::opened_at() const {
  std::lock_guard lock(mu_);
  return opened_at_;
}
FakeClock::time_point FakeKeyboard::first_key_at() const {
  std::lock_guard lock(mu_);
  return first_key_at_;
}
FakeClock::time_point FakeKeyboard::closed_at() const {
  std::lock_guard lock(mu_);
  return closed_at_;
}
std::thread::id FakeKeyboard::thread() const {
  std::lock_guard lock(mu_);
  return thread_;
}

}  // namespace tavrine::testing
