#pragma once
// The dictation state: one "active" flag behind a mutex, held for one access only.
#include <mutex>

namespace tavrine {

struct Fsm {
  std::mutex mu;
  bool active = false;
};

inline bool fsm_active(Fsm& fsm) {
  std::lock_guard lock(fsm.mu);
  return fsm.active;
}

inline void fsm_set_active(Fsm& fsm, bool active) {
  std::lock_guard lock(fsm.mu);
  fsm.active = active;
}

}  // namespace tavrine
