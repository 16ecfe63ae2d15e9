#pragma once
// The hotkey facility for unit tests: parses like the real ones, refuses the
// keys it is told another program holds, stacks registrations as the real one
// does, and lets a test press and let go of a registered key.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/hotkey.hpp"

namespace tavrine::testing {

class FakeHotkeys : public HotkeyFacility {
 public:
  // Canonical texts ("Control+Shift+D") of keys another program holds.
  std::set<std::string> held_elsewhere;

  Result<Shortcut> parse_shortcut(const std::string& text) override;
  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;

  // What is registered, oldest first, as canonical texts.
  std::vector<std::string> registered() const;
  // Every call: "+F9" registered (also when refused), "-F9" unregistered.
  std::vector<std::string> calls() const;
  void clear_calls();
  // The newest handler of the key hears it; false when the key is not registered.
  bool press(const std::string& text);
  bool release(const std::string& text);

 private:
  bool deliver(const std::string& text, ShortcutState state);
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, ShortcutHandler>> registered_;
  std::vector<std::string> calls_;
};

}  // namespace tavrine::testing
