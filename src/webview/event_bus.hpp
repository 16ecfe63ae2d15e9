#pragma once
// Event listeners of the pages and of the core, and who receives an emission.
// The bus only decides the deliveries; the shell carries them to the pages in
// the order given, so every page sees emissions in the order they were sent.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavrine::webview {

using EventId = uint32_t;

// Whose events a listener wants, or where an emission goes.
struct EventTarget {
  enum class Kind { Any, Window, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // empty for Any

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
  static EventTarget webview_window(std::string label) {
    return {Kind::WebviewWindow, std::move(label)};
  }

  // {kind: "Any"} | {kind: "Window", label} | {kind: "WebviewWindow", label}
  static Result<EventTarget> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

// Letters, digits, "-", "/", ":" and "_", at least one.
bool is_valid_event_name(std::string_view name);

using CoreListener = std::function<void(const nlohmann::json& payload)>;

// One emission as a page handler receives it.
struct PageDelivery {
  std::string page;      // label of the listening page's window
  uint64_t handler = 0;  // the page's callback id
  EventId id = 0;        // the listener's id, handed to the handler
};

struct EmitPlan {
  std::vector<PageDelivery> pages;  // in listening order
  std::vector<CoreListener> core;   // in listening order
};

class EventBus {
 public:
  // A page's listener; the id is new and never reused.
  EventId listen(std::string_view page, std::string event, EventTarget target, uint64_t handler);
  EventId listen_core(std::string event, CoreListener listener);

  // Removes the page's own listener of that event; anything else is left alone.
  void unlisten(std::string_view page, std::string_view event, EventId id);
  void unlisten_core(EventId id);

  // Drops every listener of a page, for a page that is reloaded or gone.
  void forget_page(std::string_view page);

  // To every listener of the event, whatever its target.
  EmitPlan emit(std::string_view event) const;
  // To listeners of that target, and to those that listen to any target.
  EmitPlan emit_to(const EventTarget& target, std::string_view event) const;

  size_t listener_count() const;

 private:
  struct Listener {
    std::string event;
    EventTarget target;
    std::optional<std::string> page;  // none: a core listener
    uint64_t handler = 0;
    CoreListener core;
  };

  EventId add(Listener l);
  EmitPlan plan(std::string_view event, const EventTarget* target) const;

  mutable std::mutex mu_;
  EventId next_id_ = 1;
  std::map<EventId, Listener> listeners_;  // id order is listening order
};

}  // namespace tavrine::webview
