#pragma once
// Managed state by type: one value per type, registered once, alive for the process.
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/fatal.hpp"

namespace tavrine::rt {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!insert(std::type_index(typeid(T)), std::move(value))) {
      fatal(std::string("state for type '") + typeid(T).name() + "' is already being managed");
    }
  }

  // The value registered for T; a missing state is an internal invariant failure.
  template <class T>
  T& get() const {
    auto p = find(std::type_index(typeid(T)));
    if (!p) {
      fatal(std::string("state() called before manage() for ") + typeid(T).name());
    }
    return *static_cast<T*>(p.get());
  }

  template <class T>
  bool has() const {
    return find(std::type_index(typeid(T))) != nullptr;
  }

 private:
  bool insert(std::type_index key, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index key) const;

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tavrine::rt
