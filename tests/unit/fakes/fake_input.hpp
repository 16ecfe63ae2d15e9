#pragma once
// A clipboard and a keyboard simulator for unit tests: they do what they are
// scripted to and record what they were asked, with the calling thread and time.
#include <chrono>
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

namespace tavrine::testing {

using FakeClock = std::chrono::steady_clock;

class FakeClipboard : public Clipboard {
 public:
  Result<void> set_text(std::string text) override;
  Result<std::string> get_text() override;
  PasteRead wait_requests_above(uint64_t, std::chrono::milliseconds) override {
    return read_outcome;
  }

  // --- script (set before use)
  PasteRead read_outcome = PasteRead::Unknown;  // what a wait for the paste's request finds
  std::optional<std::string> set_fails_with;
  std::optional<std::string> get_fails_with;
  std::optional<std::string> get_returns;  // instead of what was set

  // --- records
  std::optional<std::string> content() const;
  std::vector<std::string> sets() const;
  int gets() const;
  FakeClock::time_point last_get_at() const;
  std::thread::id thread() const;

 private:
  mutable std::mutex mu_;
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

  // --- records: every action asked for, failed or not, in order
  std::vector<KeyEvent> actions() const;
  int opens() const;
  int closes() const;
  // Keys a session left pressed at its close (it released them then).
  std::vector<uint16_t> released_on_close() const;
  FakeClock::time_point opened_at() const;
  std::thread::id thread() const;

 private:
  friend class FakeKeyboardSession;
  mutable std::mutex mu_;
  std::vector<KeyEvent> actions_;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<uint16_t> released_on_close_;
  FakeClock::time_point opened_at_{};
  std::thread::id thread_;
};

}  // namespace tavrine::testing
