/*
 * Puts pastes in order and keeps them apart from the hotkey. A dictation joins, then brackets each
 * paste with enter and exit, and leaves at the end; its place sits in order_ meanwhile. Waiters
 * sleep on one condition variable, and exit, leave and hotkey bump version_ under mu_ and wake
 * them to look again. The Control listeners have a mutex of their own, so telling them never holds
 * up that order.
 */
#include "platform/paste_coordinator.hpp"

#include <algorithm>

namespace tavrine {

namespace {

// An earlier dictation that has pasted nothing for this long (its engine is
// silent, say) lets a later one go first.
constexpr std::chrono::milliseconds kStall{3000};

}  // namespace

uint64_t PasteCoordinator::join() {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  order_.push_back({id, Clock::now(), false});
  return id;
}

void PasteCoordinator::leave(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(order_, [&](const Place& p) { return p.id == id; });
    ++version_;
  }
  cv_.notify_all();
}

bool PasteCoordinator::enter(uint64_t id, std::stop_token stop) {
  std::unique_lock lock(mu_);
  set_waiting(id, true);
  for (;;) {
    std::optional<Clock::time_point> recheck;
    if (try_enter(id, recheck)) return true;
    // Read under the same lock as the failed try, so a change that comes before the sleep is still
    // noticed.
    const uint64_t seen = version_;
    auto changed = [&] { return version_ != seen; };
    if (recheck) {
      cv_.wait_until(lock, stop, *recheck, changed);
    } else {
      cv_.wait(lock, stop, changed);
    }
    if (stop.stop_requested()) {
      // Left waiting, the place would hold back later ones until it leaves, since a waiting place
      // never counts as stalled.
      set_waiting(id, false);
      return false;
    }
  }
}

void PasteCoordinator::exit(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    for (auto& p : order_) {
      // The stamp restarts the stall time, so later places give this one another three seconds for
      // its next text.
      if (p.id == id) p.active_at = Clock::now();
    }
    ++version_;
  }
  cv_.notify_all();
}

void PasteCoordinator::hotkey(bool down) {
  {
    std::lock_guard lock(mu_);
    if (down) {
      ++held_;
      // Releases don't lower this count, so a press and release between two readings still shows.
      ++presses_;
    } else if (held_ > 0) {
      --held_;
    }
    ++version_;
  }
  cv_.notify_all();
}

uint64_t PasteCoordinator::presses() {
  std::lock_guard lock(mu_);
  return presses_;
}

bool PasteCoordinator::wait_hotkeys_up(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return held_ == 0; });
}

// Needs id to be in order_. On success its place moves to the front: with 1, 2, 3 queued and 1 and
// 2 stalled, 3 enters and leaves 3, 1, 2.
bool PasteCoordinator::try_enter(uint64_t id, std::optional<Clock::time_point>& recheck) {
  if (busy_ || held_ > 0) return false;
  const auto me =
      std::find_if(order_.begin(), order_.end(), [&](const Place& p) { return p.id == id; });
  const auto now = Clock::now();
  bool clear = true;
  for (auto it = order_.begin(); it != me; ++it) {
    if (it->waiting || now - it->active_at < kStall) {
      clear = false;
      if (!it->waiting) {
        const auto at = it->active_at + kStall;
        // The earliest stall end wins. A place last active at 10 s blocks at 12 s and sets the
        // recheck to 13 s, when it no longer counts. A waiting place sets no time, as only a
        // notified change can clear it.
        recheck = recheck ? std::min(*recheck, at) : at;
      }
    }
  }
  if (!clear) return false;
  // The stalled ones follow this place from now on.
  std::rotate(order_.begin(), me, std::next(me));
  order_.front().waiting = false;
  busy_ = true;
  return true;
}

void PasteCoordinator::set_waiting(uint64_t id, bool waiting) {
  for (auto& p : order_) {
    if (p.id == id) p.waiting = waiting;
  }
}

void PasteCoordinator::paste_control(bool down) {
  std::vector<std::function<void(bool)>> live;
  std::vector<std::shared_ptr<const void>> kept;  // alive while they run
  {
    std::lock_guard lock(listeners_mu_);
    std::erase_if(listeners_, [](const Listener& l) { return l.owner.expired(); });
    for (const auto& l : listeners_) {
      if (auto owner = l.owner.lock()) {
        kept.push_back(std::move(owner));
        live.push_back(l.f);
      }
    }
  }
  // Called with the lock released, so a listener may register another without deadlock.
  for (const auto& f : live) f(down);
}

void PasteCoordinator::on_paste_control(std::weak_ptr<const void> owner,
                                        std::function<void(bool)> listener) {
  std::lock_guard lock(listeners_mu_);
  std::erase_if(listeners_, [](const Listener& l) { return l.owner.expired(); });
  listeners_.push_back({std::move(owner), std::move(listener)});
}

}  // namespace tavrine
