#pragma once
// The texts that travel between the shell and its pages: the page's call, the
// shell's reply, the event callback, the per-window start-up script, and the
// argument readers and value forms of the shell's own commands. Plain logic,
// no toolkit: unit-tested on its own.
//
// Page -> shell: window.webkit.messageHandlers.tavrine.postMessage(
//                  JSON.stringify({cmd, args}))   (a promise of the reply)
// Shell -> page: the reply is a JSON text {"ok": <answer>} or {"err": <error>};
//                events reach a handler by
//                window.__TAVRINE_INTERNALS__.run_callback(<handler>, {event, id, payload}).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell.hpp"
#include "webview/event_bus.hpp"

namespace tavrine::webview::page {

inline constexpr std::string_view kScheme = "tavrine";
inline constexpr std::string_view kOrigin = "tavrine://localhost";
inline constexpr std::string_view kMessageHandler = "tavrine";

// The shell's own window events.
inline constexpr std::string_view kWindowMoved = "tavrine://window-moved";  // {x, y}
inline constexpr std::string_view kWindowFocus = "tavrine://window-focus";  // true
inline constexpr std::string_view kWindowBlur = "tavrine://window-blur";    // false

struct PageMessage {
  std::string cmd;
  nlohmann::json args;  // an empty object when the call has none
};

// {cmd, args} as the page sent it.
Result<PageMessage> parse_page_message(std::string_view text);

// The reply's JSON text.
std::string reply_text(const Answer& answer);

// Runs at document start in every page: window.__TAVRINE_INTERNALS__ = {label}.
std::string internals_script(std::string_view label);

// Hands one emission to a page's handler.
std::string callback_script(uint64_t handler, std::string_view event, EventId id,
                            const nlohmann::json& payload);

// "tavrine://localhost/" + page.
std::string page_uri(std::string_view page);
// True for an address on the shell's own page origin.
bool is_page_uri(std::string_view uri);

// The shell's rejections.
std::string command_not_found(std::string_view name);
std::string command_not_served(std::string_view name);
std::string window_not_found(std::string_view label);

// Reads the arguments of one shell command ("plugin:window|show"); errors
// name the key and the command as the core's router does:
// "invalid args `{key}` for command `{command}`: {reason}".
class ShellArgs {
 public:
  ShellArgs(std::string_view key, const nlohmann::json& args);

  const std::string& command() const { return command_; }
  const nlohmann::json* find(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<uint64_t> unsigned_number(std::string_view key) const;
  Result<nlohmann::json> value(std::string_view key) const;  // any value, present
  // {type: "Physical"|"Logical", x, y} or {Physical: {x, y}} / {Logical: {x, y}};
  // a logical position is multiplied by scale and truncated.
  Result<PhysicalPosition> position(std::string_view key, double scale) const;

  Error error(std::string_view key, const std::string& reason) const;

 private:
  Result<const nlohmann::json*> required(std::string_view key) const;

  std::string command_;
  const nlohmann::json& args_;
};

// The display rectangle holds the point: left and top edges in, right and bottom out.
bool monitor_contains(const MonitorInfo& m, PhysicalPosition p);

nlohmann::json position_json(int32_t x, int32_t y);
nlohmann::json size_json(uint32_t width, uint32_t height);
// {name, position, size, workArea: {position, size}, scaleFactor}
nlohmann::json monitor_json(const MonitorInfo& m, std::string_view name);

}  // namespace tavrine::webview::page
