/*
 * Keeps registrations as a list of canonical text and handler, so one key can be registered
 * several times, and logs each register and unregister call under the same mutex. Pressing or
 * releasing a key looks its handler up by text in that list and runs it on the caller's thread.
 */
#include "fakes/fake_hotkeys.hpp"

#include <algorithm>

#include "platform/accelerator.hpp"

namespace tavrine::testing {

Result<Shortcut> FakeHotkeys::parse_shortcut(const std::string& text) {
  return parse_accelerator(text);
}

Result<void> FakeHotkeys::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  const std::string text = accelerator_text(shortcut);
  std::lock_guard lock(mu_);
  calls_.push_back("+" + text);
  if (held_elsewhere.count(text)) {
    return make_error("the key " + text + " is already grabbed by another program");
  }
  registered_.emplace_back(text, std::move(handler));
  return {};
}

Result<void> FakeHotkeys::unregister_shortcut(const Shortcut& shortcut) {
  const std::string text = accelerator_text(shortcut);
  std::lock_guard lock(mu_);
  calls_.push_back("-" + text);
  // The oldest match goes, while deliver searches from the newest: with F9 registered twice,
  // unregistering once drops the first handler and a press still reaches the second.
  auto it = std::find_if(registered_.begin(), registered_.end(),
                         [&](const auto& r) { return r.first == text; });
  if (it == registered_.end()) return make_error("the shortcut " + text + " is not registered");
  registered_.erase(it);
  return {};
}

std::vector<std::string> FakeHotkeys::registered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : registered_) out.push_back(r.first);
  return out;
}

std::vector<std::string> FakeHotkeys::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeHotkeys::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

bool FakeHotkeys::press(const std::string& text) { return deliver(text, ShortcutState::Pressed); }
bool FakeHotkeys::release(const std::string& text) {
  return deliver(text, ShortcutState::Released);
}

// The handler is copied out and run after the lock is released, so it may register or unregister
// keys itself without deadlocking on mu_. The text must equal the canonical form exactly, since
// nothing is parsed here.
bool FakeHotkeys::deliver(const std::string& text, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mu_);
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) {
      if (it->first == text) {
        handler = it->second;
        break;
      }
    }
  }
  if (!handler) return false;
  handler(state);
  return true;
}

}  // namespace tavrine::testing
