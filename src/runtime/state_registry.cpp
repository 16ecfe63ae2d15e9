/*
 * Stores shared pointers by type under one mutex; the first value for a type stays, and a second
 * insert returns false.
 */
#include "runtime/state_registry.hpp"

namespace tavrine::rt {

bool StateRegistry::insert(std::type_index key, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  return values_.emplace(key, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

}  // namespace tavrine::rt
