// A page's call as the bridge receives it: the message text, then the router's
// name match and argument decoding, then the reply text the page reads.
#include <nlohmann/json.hpp>
#include <optional>

#include "core/router.hpp"
#include "fuzz_check.hpp"
#include "webview/page_protocol.hpp"

namespace {

using namespace tavrine;

// Rows that decode every argument of the call in each of the router's ways and
// check what a decoder that succeeds gives against the value itself.
Answer decode_everything(const CallArgs& args, const Json& raw) {
  std::optional<std::string> refusal;  // the first decoder's refusal goes back to the page
  if (!raw.is_object()) return null_answer();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (auto t = args.text(key)) {
      FUZZ_CHECK(v.is_string() && *t == v.get<std::string>(), "text gives the string");
    } else {
      FUZZ_CHECK(!v.is_string(), "a string is text");
      if (!refusal) refusal = t.error();
    }
    if (auto b = args.boolean(key)) FUZZ_CHECK(v.is_boolean() && *b == v.get<bool>(), "boolean");
    if (auto i = args.i32(key)) {
      FUZZ_CHECK(v.is_number_integer(), "i32 from an integer only");
      if (v.is_number_unsigned()) {
        FUZZ_CHECK(static_cast<uint64_t>(*i) == v.get<uint64_t>(), "i32 keeps the value");
      } else {
        FUZZ_CHECK(*i == v.get<int64_t>(), "i32 keeps the value");
      }
    }
    if (auto o = args.optional_text(key)) {
      FUZZ_CHECK(o->has_value() == v.is_string(), "optional text is the string or nothing");
    }
    if (auto c = args.config(key)) {
      const auto again = parse_config_json(serialize_config_compact(*c));
      FUZZ_CHECK(again.ok() && *again == *c, "a decoded record writes and reads back");
    }
  }
  if (refusal) return make_error(*refusal);
  return null_answer();
}

const CommandRow kRows[] = {
    {"decode", [](const CallArgs& a) { return decode_everything(a, Json()); }, {}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = webview::page::parse_page_message(fuzz::as_text(data, size));
  if (!message) {
    FUZZ_CHECK(!message.error().empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(!message->cmd.empty(), "a call names a command");
  const Json raw = message->args;
  std::optional<Answer> answer;
  const CommandRow rows[] = {
      {message->cmd, [&](const CallArgs& a) { return decode_everything(a, raw); }, {}},
      {"decode", kRows[0].sync, {}},
  };
  PageCall call{message->cmd, message->args, [&](Answer a) { answer.emplace(std::move(a)); }};
  FUZZ_CHECK(dispatch_command(rows, ShellHandle{}, call), "the name matches its row");
  FUZZ_CHECK(answer.has_value(), "a sync row answers at once");
  const auto reply = nlohmann::json::parse(webview::page::reply_text(*answer), nullptr, false);
  FUZZ_CHECK(!reply.is_discarded(), "the reply is JSON");

  // A name no row has is left to the shell, untouched.
  PageCall stray{message->cmd + "\x01", message->args, [&](Answer) {
                   FUZZ_CHECK(false, "an unknown name is not answered");
                 }};
  FUZZ_CHECK(!dispatch_command(std::span(kRows), ShellHandle{}, stray), "no row, no dispatch");
  FUZZ_CHECK(stray.args == message->args, "an undispatched call keeps its arguments");
  return 0;
}

// The areas' command rows are not readers of page input (the router's own
// decoding is, through the rows above); the target links the router alone.
namespace tavrine {
std::span<const CommandRow> core_commands() { return {}; }
std::span<const CommandRow> update_commands() { return {}; }
std::span<const CommandRow> pipeline_commands() { return {}; }
std::span<const CommandRow> hotkey_commands() { return {}; }
}  // namespace tavrine
