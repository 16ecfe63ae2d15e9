#pragma once
// A clipboard and a keyboard simulator for unit tests: they do what they are
// scripted to and record what they were asked, with the calling thread and time.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"
#include "platform/paste_coordinator.hpp"

namespace tavrine::testing {

using FakeClock = std::chrono::steady_clock;

class FakeClipboard : public Clipboard {
 public:
  Result<void> set_text(std::string text) override;
  Result<std::string> get_text() override;
  PasteRead wait_requests_above(uint64_t, std::chrono::milliseconds) override;

  // --- script (set before use)
  PasteRead read_outcome = PasteRead::Unknown;  // what a wait for the paste's request finds
  std::deque<PasteRead> read_outcomes;          // the first waits' findings, then read_outcome
  std::chrono::milliseconds read_delay{0};      // how long the target takes to ask
  std::optional<std::string> set_fails_with;
  std::optional<std::string> get_fails_with;
  std::optional<std::string> get_returns;          // instead of what was set
  std::function<void(const std::string&)> on_set;  // called after each set, unlocked

  // --- records
  std::optional<std::string> content() const;
  std::vector<std::string> sets() const;
  int gets() const;
  FakeClock::time_point last_get_at() const;
  FakeClock::time_point last_wait_end() const;
  std::thread::id thread() const;
  // The most pastes that were between their set_text and the end of their wait
  // at one moment.
  int most_at_once() const;

 private:
  mutable std::mutex mu_;
  int open_ = 0;
  int most_at_once_ = 0;
  FakeClock::time_point last_wait_end_{};
  std::optional<std::string> content_;
  std::vector<std::string> sets_;
  int gets_ = 0;
  FakeClock::time_point last_get_at_{};
  std::thread::id thread_;
};

struct KeyEvent {
  uint16_t vk;
  KeyAction action;
  bool operator==(const KeyEvent&) const = default;
};

class FakeKeyboard : public Keyboard {
 public:
  Result<std::unique_ptr<KeyboardSession>> open() override;

  // --- script
  std::optional<std::string> open_fails_with;
  std::map<std::pair<uint16_t, KeyAction>, std::string> fails;  // action -> its error text
  FakeClock::time_point modifiers_until{};      // the user holds a modifier until then
  std::function<void(const KeyEvent&)> on_key;  // called before each action is recorded
  // Told of each session's Control as the real keyboard tells it: down before
  // the press, up after the release (or at the close).
  std::shared_ptr<PasteCoordinator> paste;

  // --- records: every action asked for, failed or not, in order
  std::vector<KeyEvent> actions() const;
  int opens() const;
  int closes() const;
  // Keys a session left pressed at its close (it released them then).
  std::vector<uint16_t> released_on_close() const;
  FakeClock::time_point opened_at() const;
  FakeClock::time_point first_key_at() const;
  FakeClock::time_point closed_at() const;
  std::thread::id thread() const;

 private:
  friend class FakeKeyboardSession;
  FakeClock::time_point first_key_at_{};
  FakeClock::time_point closed_at_{};
  mutable std::mutex mu_;
  std::vector<KeyEvent> actions_;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<uint16_t> released_on_close_;
  FakeClock::time_point opened_at_{};
  std::thread::id thread_;
};

}  // namespace tavrine::testing
