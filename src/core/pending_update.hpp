#pragma once
// The update a page's check found, waiting for the page's install: managed
// state, one access per lock.
#include <mutex>
#include <optional>
#include <utility>

#include "update/updater.hpp"

namespace tavrine {

struct PendingUpdate {
  std::mutex mu;
  std::optional<FoundUpdate> update;
};

// Replaces whatever was pending.
inline void put_pending_update(PendingUpdate& pending, FoundUpdate update) {
  std::lock_guard lock(pending.mu);
  pending.update = std::move(update);
}

// Leaves it empty, whatever the caller then does with the update.
inline std::optional<FoundUpdate> take_pending_update(PendingUpdate& pending) {
  std::lock_guard lock(pending.mu);
  return std::exchange(pending.update, std::nullopt);
}

}  // namespace tavrine
