/*
 * Keeps listeners of pages and of the core in one map under a mutex and turns an emission into a
 * plan of who is to receive it. Registering hands out an id, which together with the page and
 * event name is needed to remove a page's listener again. Both kinds of emission go through the
 * same filter and return copies, so the lock is already released when the caller starts
 * delivering.
 */
#include "webview/event_bus.hpp"

#include <utility>

namespace tavrine::webview {

namespace {

std::string_view kind_name(EventTarget::Kind kind) {
  switch (kind) {
    case EventTarget::Kind::Window:
      return "Window";
    case EventTarget::Kind::WebviewWindow:
      return "WebviewWindow";
    case EventTarget::Kind::Any:
      break;
  }
  return "Any";
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

Result<EventTarget> EventTarget::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return make_error("an event target must be an object with a `kind`");
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) {
    return make_error("an event target needs a `kind` text");
  }
  const std::string& k = kind->get_ref<const std::string&>();
  // Returns before the label is looked at, so a label sent along with Any is dropped and the
  // result equals any().
  if (k == "Any") return EventTarget::any();

  Kind parsed;
  if (k == "Window") {
    parsed = Kind::Window;
  } else if (k == "WebviewWindow") {
    parsed = Kind::WebviewWindow;
  } else {
    return make_error("unknown event target kind `" + k +
                      "`, expected `Any`, `Window` or `WebviewWindow`");
  }
  const auto label = value.find("label");
  // The type test must come first, because get_ref throws when the value is not a string.
  if (label == value.end() || !label->is_string() || label->get_ref<const std::string&>().empty()) {
    return make_error("an event target of kind `" + k + "` needs a `label` text");
  }
  return EventTarget{parsed, label->get<std::string>()};
}

// A Window or WebviewWindow target with an empty label is still written out, but from_json refuses
// to read it back.
nlohmann::json EventTarget::to_json() const {
  nlohmann::json j = {{"kind", std::string(kind_name(kind))}};
  if (kind != Kind::Any) j["label"] = label;
  return j;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

EventId EventBus::add(Listener l) {
  std::lock_guard lock(mu_);
  const EventId id = next_id_++;
  listeners_.emplace(id, std::move(l));
  return id;
}

EventId EventBus::listen(std::string_view page, std::string event, EventTarget target,
                         uint64_t handler) {
  return add(Listener{std::move(event), std::move(target), std::string(page), handler, {}});
}

EventId EventBus::listen_core(std::string event, CoreListener listener) {
  // The missing page is what marks a core listener later on, and the Any target lets emit_to reach
  // it whatever target is named.
  return add(Listener{std::move(event), EventTarget::any(), std::nullopt, 0, std::move(listener)});
}

void EventBus::unlisten(std::string_view page, std::string_view event, EventId id) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  const Listener& l = it->second;
  // An id alone is not enough: a page passing another page's id, or its own id with a different
  // event, removes nothing. The reference l dies with the erase.
  if (l.page && *l.page == page && l.event == event) listeners_.erase(it);
}

void EventBus::unlisten_core(EventId id) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(id);
  if (it != listeners_.end() && !it->second.page) listeners_.erase(it);
}

void EventBus::forget_page(std::string_view page) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_,
                [&](const auto& entry) { return entry.second.page && *entry.second.page == page; });
}

EmitPlan EventBus::plan(std::string_view event, const EventTarget* target) const {
  EmitPlan out;
  std::lock_guard lock(mu_);
  for (const auto& [id, l] : listeners_) {
    if (l.event != event) continue;
    // An emission to Window "main" reaches listeners for Window "main" and for Any, but not those
    // for WebviewWindow "main", since kind and label must both match.
    const bool wanted = target == nullptr || target->kind == EventTarget::Kind::Any ||
                        l.target.kind == EventTarget::Kind::Any || l.target == *target;
    if (!wanted) continue;
    if (l.page) {
      out.pages.push_back(PageDelivery{*l.page, l.handler, id});
    } else {
      // The callback is copied, so it can itself call listen_core or unlisten_core without
      // blocking on mu_ once the plan is returned. A listener removed after that point is still in
      // the plan.
      out.core.push_back(l.core);
    }
  }
  return out;
}

EmitPlan EventBus::emit(std::string_view event) const { return plan(event, nullptr); }

EmitPlan EventBus::emit_to(const EventTarget& target, std::string_view event) const {
  return plan(event, &target);
}

size_t EventBus::listener_count() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

}  // namespace tavrine::webview
