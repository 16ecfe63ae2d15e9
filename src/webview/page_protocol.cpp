/*
 * Translates between JSON text and the values the shell works with. An incoming call is parsed
 * into a command and its arguments, ShellArgs then reads those by key with type checks, and the
 * outcome is wrapped as a reply or as a script for the page to run. Malformed input comes back as
 * an error value that says what was expected. The only state is the argument reference and command
 * name held by ShellArgs.
 */
#include "webview/page_protocol.hpp"

#include <cmath>
#include <limits>

namespace tavrine::webview::page {

using nlohmann::json;

namespace {

// Compact, single-line JSON. The replace handler turns invalid UTF-8 into the replacement
// character, where the default handler would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a text";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a number with a fraction";
    default:
      return "a number";
  }
}

// A whole number that fits a signed 32-bit value.
std::optional<int32_t> whole_i32(const json& v) {
  // This test comes before the signed one because is_number_integer is also true for unsigned
  // values, and one above the int64 range would turn negative there. 2147483648 is refused here,
  // and 1.0 is refused at the end because it is stored as a float.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

// Truncates toward zero, saturating; NaN gives 0.
int32_t to_i32(double d) {
  if (std::isnan(d)) return 0;
  // The limits are tested before the cast, since casting a double outside the int32 range is
  // undefined behaviour. Both limits are exact as doubles.
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(d);
}

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  // The false turns exceptions off, so bad text gives a discarded value to test for.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return make_error("invalid page call: not a JSON text");
  if (!parsed.is_object()) return make_error("invalid page call: expected an object {cmd, args}");
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return make_error("invalid page call: `cmd` must be a command name");
  }
  PageMessage m;
  m.cmd = cmd->get<std::string>();
  const auto args = parsed.find("args");
  // Args of another type, such as an array, pass through unchanged; ShellArgs::find then finds no
  // key in them.
  m.args = (args == parsed.end() || args->is_null()) ? json::object() : std::move(*args);
  return m;
}

std::string reply_text(const Answer& answer) {
  // The error is escaped as a JSON string, while a successful answer is spliced in as it stands
  // and so must be valid JSON: 5 gives {"ok":5}.
  if (!answer) return "{\"err\":" + dump(json(answer.error())) + "}";
  // The answer is already compact JSON; an empty text would not parse on the page.
  const std::string& value = answer.value();
  return "{\"ok\":" + (value.empty() ? std::string("null") : value) + "}";
}

std::string internals_script(std::string_view label) {
  // Dumping the label quotes and escapes it, so a"b becomes "a\"b" and stays one string literal.
  // The assignment replaces the whole object, so run_callback has to be put on it after this
  // script has run.
  return "window.__TAVRINE_INTERNALS__ = { label: " + dump(json(std::string(label))) + " };";
}

std::string callback_script(uint64_t handler, std::string_view event, EventId id,
                            const json& payload) {
  const json message = {{"event", std::string(event)}, {"id", id}, {"payload", payload}};
  return "window.__TAVRINE_INTERNALS__.run_callback(" + std::to_string(handler) + ", " +
         dump(message) + ");";
}

std::string page_uri(std::string_view page) {
  return std::string(kOrigin) + "/" + std::string(page);
}

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_not_served(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this shell";
}

std::string window_not_found(std::string_view label) {
  return "no window with the label `" + std::string(label) + "`";
}

// The command is what follows the first bar, so "plugin:window|show" gives "show", and a key
// without a bar is used whole. Only a reference to args is kept, so args must outlive this object.
ShellArgs::ShellArgs(std::string_view key, const json& args) : args_(args) {
  const size_t bar = key.find('|');
  command_ = std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

Error ShellArgs::error(std::string_view key, const std::string& reason) const {
  return make_error("invalid args `" + std::string(key) + "` for command `" + command_ +
                    "`: " + reason);
}

const json* ShellArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// A key holding null counts as present, so the typed readers report it as "found null", not as
// missing. The pointer leads into the caller's args.
Result<const json*> ShellArgs::required(std::string_view key) const {
  const json* v = find(key);
  if (!v) {
    return error(key, "command " + command_ + " missing required key " + std::string(key));
  }
  return v;
}

Result<std::string> ShellArgs::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return Error{v.error()};
  if (!(*v)->is_string()) return error(key, "expected a text, found " + type_name(**v));
  return (*v)->get<std::string>();
}

Result<bool> ShellArgs::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return Error{v.error()};
  if (!(*v)->is_boolean()) return error(key, "expected a boolean, found " + type_name(**v));
  return (*v)->get<bool>();
}

Result<uint64_t> ShellArgs::unsigned_number(std::string_view key) const {
  auto v = required(key);
  if (!v) return Error{v.error()};
  if ((*v)->is_number_unsigned()) return (*v)->get<uint64_t>();
  // Parsed text stores non-negative whole numbers as unsigned; this branch takes those that C++
  // code stored as signed. A negative number falls through to the error.
  if ((*v)->is_number_integer() && (*v)->get<int64_t>() >= 0) {
    return static_cast<uint64_t>((*v)->get<int64_t>());
  }
  return error(key, "expected a whole number of at least 0, found " + type_name(**v));
}

Result<json> ShellArgs::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return Error{v.error()};
  return **v;
}

Result<PhysicalPosition> ShellArgs::position(std::string_view key, double scale) const {
  auto v = required(key);
  if (!v) return Error{v.error()};
  const json& pos = **v;
  if (!pos.is_object()) return error(key, "expected a position object, found " + type_name(pos));

  std::string kind;
  const json* coords = nullptr;
  if (const auto t = pos.find("type"); t != pos.end() && t->is_string()) {
    kind = t->get<std::string>();
    // The form with a type text is tried first, its coordinates beside the type. Failing that, an
    // object with a single key is read as {Physical: {x, y}}, its key being the kind.
    coords = &pos;
  } else if (pos.size() == 1 && pos.begin().value().is_object()) {
    kind = pos.begin().key();
    coords = &pos.begin().value();
  }
  // When neither form matched, kind is still empty and coords null, so this return also guards the
  // dereference below.
  if (kind != "Physical" && kind != "Logical") {
    return error(key, "expected {type: \"Physical\" or \"Logical\", x, y}");
  }
  const auto x = coords->find("x");
  const auto y = coords->find("y");
  if (x == coords->end() || y == coords->end() || !x->is_number() || !y->is_number()) {
    return error(key, "a position needs the numbers `x` and `y`");
  }
  if (kind == "Logical") {
    // With scale 1.5, a logical x of 10.5 becomes 15.75 and then 15, and -10.5 becomes -15.
    // Results beyond 32 bits are clamped, whereas physical values beyond them are refused.
    return PhysicalPosition{to_i32(x->get<double>() * scale), to_i32(y->get<double>() * scale)};
  }
  const auto px = whole_i32(*x);
  const auto py = whole_i32(*y);
  if (!px || !py) return error(key, "a physical position needs whole numbers that fit 32 bits");
  return PhysicalPosition{*px, *py};
}

// The sums are made in 64 bits, as x plus width can exceed an int32. A display at x 1920 that is
// 1920 wide holds 1920 to 3839, so 3840 belongs to a neighbour on its right.
bool monitor_contains(const MonitorInfo& m, PhysicalPosition p) {
  return p.x >= m.x && p.y >= m.y && int64_t{p.x} < int64_t{m.x} + m.width &&
         int64_t{p.y} < int64_t{m.y} + m.height;
}

// The nested braces become an object because nlohmann::json reads a list of pairs that each start
// with a string that way.
json position_json(int32_t x, int32_t y) { return {{"x", x}, {"y", y}}; }

json size_json(uint32_t width, uint32_t height) { return {{"width", width}, {"height", height}}; }

json monitor_json(const MonitorInfo& m, std::string_view name) {
  return {{"name", std::string(name)},
          {"position", position_json(m.x, m.y)},
          {"size", size_json(m.width, m.height)},
          {"workArea",
           {{"position", position_json(m.work_x, m.work_y)},
            {"size", size_json(m.work_width, m.work_height)}}},
          {"scaleFactor", m.scale}};
}

}  // namespace tavrine::webview::page
