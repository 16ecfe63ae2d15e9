/*
 * Finds the row for a page's call by name, wraps the arguments in CallArgs and runs the row's
 * body, either at once or as a spawned coroutine. The typed getters share find and turn an
 * unusable value into an arg_error naming both key and command. A synchronous body's answer goes
 * straight to the reply; a task's passes through run_task, which also turns standard exceptions
 * into error answers.
 */
#include "core/router.hpp"

#include "base/json_text.hpp"

namespace tavrine {

// Arguments that are not an object hold no keys, so the getters treat every key as absent. The
// pointer leads into args_ and lasts no longer than this object.
const Json* CallArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error CallArgs::arg_error(std::string_view key, const std::string& reason) const {
  return make_error("invalid args `" + std::string(key) + "` for command `" + command_ +
                    "`: " + reason);
}

namespace {
std::string missing_key(const std::string& command, std::string_view key) {
  return "command " + command + " missing required key " + std::string(key);
}
std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}
}  // namespace

Result<std::string> CallArgs::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return arg_error(key, missing_key(command_, key));
  if (!v->is_string()) return arg_error(key, wrong_type(*v, "a string"));
  return v->get<std::string>();
}

Result<bool> CallArgs::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return arg_error(key, missing_key(command_, key));
  if (!v->is_boolean()) return arg_error(key, wrong_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<int32_t> CallArgs::i32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return arg_error(key, missing_key(command_, key));
  // Unsigned goes first because is_number_integer is true for it too: 18446744073709551615 read as
  // int64_t would become -1 and pass the range check below.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT32_MAX)) {
      return arg_error(key, "invalid value: integer `" + std::to_string(u) + "`, expected i32");
    }
    return static_cast<int32_t>(u);
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) {
      return arg_error(key, "invalid value: integer `" + std::to_string(i) + "`, expected i32");
    }
    return static_cast<int32_t>(i);
  }
  // Numbers written with a fraction or an exponent arrive as floats and are refused.
  return arg_error(key, wrong_type(*v, "i32"));
}

Result<std::optional<std::string>> CallArgs::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // An absent key and an explicit null both give an empty optional; any other non-string is still
  // an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return arg_error(key, wrong_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<Config> CallArgs::config(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return arg_error(key, missing_key(command_, key));
  auto c = visit_config_value(*v);
  if (!c) return arg_error(key, c.error());
  return c;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

// The body runs in the coroutine frame, which owns copies of everything it touches.
rt::Task<void> run_task(TaskBody body, CallArgs args, Reply reply) {
  std::optional<Answer> answer;
  try {
    auto task = body(std::move(args));  // named: see rt::Runtime::blocking
    answer.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    answer.emplace(make_error(e.what()));
  }
  // Replying outside the try keeps an exception thrown by the reply itself from producing a second
  // answer.
  reply(std::move(*answer));
}

}  // namespace

bool dispatch_command(std::span<const CommandRow> table, const ShellHandle& app, PageCall& call) {
  const CommandRow* row = nullptr;
  for (const auto& r : table) {
    if (r.name == call.name) {
      row = &r;
      break;
    }
  }
  if (!row) return false;
  // The arguments are moved out only after a row has matched, because a false return promises the
  // caller an intact call.
  CallArgs args(app, call.name, std::move(call.args));
  if (row->sync) {
    call.reply(row->sync(args));
  } else {
    app->runtime().spawn(run_task(row->task, std::move(args), std::move(call.reply)));
  }
  return true;
}

}  // namespace tavrine
