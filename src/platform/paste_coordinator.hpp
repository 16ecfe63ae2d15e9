#pragma once
// The paste and the hotkey share the keyboard. The paste must not key while a
// hotkey is down (its grab would take the keys) nor two pastes at once, and
// while the paste holds Control a press of the hotkey carries it, so the
// hotkey must grab its key with Control too. This object holds all of that:
// the order of the pastes, the hotkey's presses as the pipeline hears them,
// and the paste's Control, told by the keyboard to every hotkey facility that
// listens. One per Facilities; the hotkey facility and the keyboard are handed it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace tavrine {

class PasteCoordinator {
 public:
  using Clock = std::chrono::steady_clock;

  // --- the order of the pastes: one place per dictation, from its stop on.
  uint64_t join();
  void leave(uint64_t place);
  // Waits until `place` may paste: nobody else pastes, no hotkey is down, and
  // every place ahead of it has ended or stalled (those move behind it).
  // False when stopped.
  bool enter(uint64_t place, std::stop_token stop);
  void exit(uint64_t place);

  // --- the hotkey, as the pipeline hears it.
  void hotkey(bool down);
  // Presses so far: a paste tells by it whether one came around its keys.
  uint64_t presses();
  // For a paste already entered whose keys a press may have taken.
  bool wait_hotkeys_up(std::stop_token stop);

  // --- the paste's simulated Control: the keyboard tells it before the press
  // is sent and after the release has reached the server; each listener (a
  // hotkey facility) grabs its shortcuts with Control meanwhile.
  void paste_control(bool down);
  // listener runs on the keyboard's thread while owner lives.
  void on_paste_control(std::weak_ptr<const void> owner, std::function<void(bool down)> listener);

 private:
  struct Place {
    uint64_t id;
    Clock::time_point active_at;  // made, or its last paste ended
    bool waiting;                 // has a text ready
  };
  bool try_enter(uint64_t id, std::optional<Clock::time_point>& recheck);
  void set_waiting(uint64_t id, bool waiting);

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t version_ = 0;  // counts the changes a waiting place looks at
  std::vector<Place> order_;
  uint64_t next_ = 1;
  bool busy_ = false;
  int held_ = 0;
  uint64_t presses_ = 0;

  struct Listener {
    std::weak_ptr<const void> owner;
    std::function<void(bool)> f;
  };
  std::mutex listeners_mu_;
  std::vector<Listener> listeners_;
};

}  // namespace tavrine
