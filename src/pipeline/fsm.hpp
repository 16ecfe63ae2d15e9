#pragma once
// The dictation state: one "active" flag behind a mutex, held for one access only.
// Each start also numbers its dictation, so work that belongs to one dictation (a
// watchdog, a finish step, a streaming session) can tell it from a newer one.
#include <cstdint>
#include <mutex>
#include <optional>

namespace tavrine {

struct Fsm {
  std::mutex mu;
  bool active = false;
  uint64_t dictation = 0;  // the number of the latest start
  int finishing = 0;       // finish steps started and not yet ended
};

// Counts one finish step as running for as long as it lives. Taken before the
// flag clears, so a dictation never looks idle between its stop and its finish.
class FinishMark {
 public:
  explicit FinishMark(Fsm& fsm) : fsm_(&fsm) {
    std::lock_guard lock(fsm.mu);
    ++fsm.finishing;
  }
  FinishMark(FinishMark&& other) noexcept : fsm_(other.fsm_) { other.fsm_ = nullptr; }
  FinishMark& operator=(FinishMark&&) = delete;
  FinishMark(const FinishMark&) = delete;
  FinishMark& operator=(const FinishMark&) = delete;
  ~FinishMark() {
    if (!fsm_) return;
    std::lock_guard lock(fsm_->mu);
    --fsm_->finishing;
  }

 private:
  Fsm* fsm_;
};

// Busy: recording, or a finish step not yet ended (its text not yet pasted).
inline bool fsm_busy(Fsm& fsm) {
  std::lock_guard lock(fsm.mu);
  return fsm.active || fsm.finishing > 0;
}

inline bool fsm_active(Fsm& fsm) {
  std::lock_guard lock(fsm.mu);
  return fsm.active;
}

inline void fsm_set_active(Fsm& fsm, bool active) {
  std::lock_guard lock(fsm.mu);
  fsm.active = active;
}

// Test-and-set: the new dictation's number, or nothing when one is already active.
inline std::optional<uint64_t> fsm_begin(Fsm& fsm) {
  std::lock_guard lock(fsm.mu);
  if (fsm.active) return std::nullopt;
  fsm.active = true;
  return ++fsm.dictation;
}

// Test-and-clear: the number of the dictation that was stopped, or nothing when idle.
inline std::optional<uint64_t> fsm_end(Fsm& fsm) {
  std::lock_guard lock(fsm.mu);
  if (!fsm.active) return std::nullopt;
  fsm.active = false;
  return fsm.dictation;
}

// Test-and-clear of one dictation: true when `dictation` was the active one.
inline bool fsm_end_of(Fsm& fsm, uint64_t dictation) {
  std::lock_guard lock(fsm.mu);
  if (!fsm.active || fsm.dictation != dictation) return false;
  fsm.active = false;
  return true;
}

// Clears the flag only while `dictation` is still the running one.
inline void fsm_abort(Fsm& fsm, uint64_t dictation) {
  std::lock_guard lock(fsm.mu);
  if (fsm.dictation == dictation) fsm.active = false;
}

// True while `dictation` is the active one.
inline bool fsm_is_running(Fsm& fsm, uint64_t dictation) {
  std::lock_guard lock(fsm.mu);
  return fsm.active && fsm.dictation == dictation;
}

}  // namespace tavrine
