/*
 * Pins the text formats that pass between a page and the shell. A page's call is parsed into a
 * command and arguments, ShellArgs reads typed values out of those arguments, and the result goes
 * back as an object with either ok or err. Other tests cover the scripts run in the page, the
 * check that an address belongs to the shell, and the JSON form and edges of monitors. Many
 * expectations compare exact text, so a reworded error or a changed key order fails here.
 */
#include "webview/page_protocol.hpp"

#include <gtest/gtest.h>

namespace tavrine::webview::page {
namespace {

using nlohmann::json;

TEST(PageMessage, ReadsCmdAndArgs) {
  struct Case {
    const char* text;
    const char* cmd;  // nullptr: refused with error
    const char* args;
    const char* error;
  };
  // Missing args and null args both become an empty object, while an array passes through
  // unchanged. A command name must be a text that is not empty.
  const Case cases[] = {
      {R"({"cmd":"load_config","args":{"a":1}})", "load_config", R"({"a":1})", nullptr},
      {R"({"cmd":"plugin:app|version"})", "plugin:app|version", "{}", nullptr},
      {R"({"cmd":"x","args":null})", "x", "{}", nullptr},
      {R"({"cmd":"x","args":[1]})", "x", "[1]", nullptr},  // the command decides
      {"{cmd:", nullptr, nullptr, "invalid page call: not a JSON text"},
      {R"(["load_config"])", nullptr, nullptr, "invalid page call: expected an object {cmd, args}"},
      {R"({"args":{}})", nullptr, nullptr, "invalid page call: `cmd` must be a command name"},
      {R"({"cmd":7})", nullptr, nullptr, "invalid page call: `cmd` must be a command name"},
      {R"({"cmd":""})", nullptr, nullptr, "invalid page call: `cmd` must be a command name"},
  };
  for (const Case& c : cases) {
    auto m = parse_page_message(c.text);
    if (c.cmd) {
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->cmd, c.cmd);
      // Only this branch may parse c.args, which is nullptr in the refused rows.
      EXPECT_EQ(m->args, json::parse(c.args)) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(Reply, WrapsTheAnswerOrTheErrorText) {
  // The answer is already JSON text and is placed in the reply as it stands; quoting it would hand
  // the page a string instead of an object.
  EXPECT_EQ(reply_text(Answer(std::string(R"({"hotkey":"F9"})"))), R"({"ok":{"hotkey":"F9"}})");
  EXPECT_EQ(reply_text(null_answer()), R"({"ok":null})");
  // An empty answer counts as null, since pasting it in would give {"ok":}, which is not JSON.
  EXPECT_EQ(reply_text(Answer(std::string())), R"({"ok":null})");
  EXPECT_EQ(reply_text(make_error("Command x not found")), R"({"err":"Command x not found"})");

  // Any error text comes back as the same text on the page.
  const std::string awkward = "line\n\"quoted\" \\ tab\t \xE2\x80\x94 ok";
  // Parsing the reply again proves the escaping: line feed, quotes, backslash, tab and the three
  // UTF-8 bytes of the dash must all survive the round trip.
  const json parsed = json::parse(reply_text(make_error(awkward)));
  EXPECT_EQ(parsed.at("err").get<std::string>(), awkward);
}

TEST(Scripts, CarryLabelAndEmissionAsJson) {
  EXPECT_EQ(internals_script("hud"), R"(window.__TAVRINE_INTERNALS__ = { label: "hud" };)");
  // The quote in the label comes out as \" and so cannot end the script's string early.
  EXPECT_EQ(internals_script("a\"b</script>"),
            R"(window.__TAVRINE_INTERNALS__ = { label: "a\"b</script>" };)");
  // The handler, 12, picks the callback and stays outside the object; the listener id, 3, travels
  // inside it. Keys appear in alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(callback_script(12, "tavrine://hud", 3, json{{"state", "listening"}}),
            R"(window.__TAVRINE_INTERNALS__.run_callback(12, )"
            R"({"event":"tavrine://hud","id":3,"payload":{"state":"listening"}});)");
}

TEST(PageOrigin, OnlyTheShellsOwnAddressesAreLocal) {
  struct Case {
    const char* uri;
    bool local;
  };
  const Case cases[] = {
      {"tavrine://localhost/hud.html", true},
      {"tavrine://localhost", true},
      {"tavrine://localhost/", true},
      {"tavrine://localhost?x", true},
      {"tavrine://localhost.evil.example/hud.html", false},
      {"tavrine://other/hud.html", false},
      {"https://localhost/hud.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_page_uri(c.uri), c.local) << c.uri;
  EXPECT_EQ(page_uri("settings.html"), "tavrine://localhost/settings.html");
}

TEST(ShellArgs, ErrorsNameTheKeyAndTheCommand) {
  const json args = {{"label", 3}, {"value", "yes"}, {"handler", -1}, {"event", "e"}};
  // command() is the part after the bar, and error texts use that short name rather than the full
  // plugin form.
  const ShellArgs a("plugin:window|set_ignore_cursor_events", args);
  EXPECT_EQ(a.command(), "set_ignore_cursor_events");
  struct Case {
    // Holds its own copy of the text, because the result that each error comes from is a
    // temporary, gone before the loop reads the rows.
    std::string actual;
    const char* expected;
  };
  const Case cases[] = {
      {a.text("label").error(),
       "invalid args `label` for command `set_ignore_cursor_events`: expected a text, found a "
       "number"},
      {a.boolean("value").error(),
       "invalid args `value` for command `set_ignore_cursor_events`: expected a boolean, found a "
       "text"},
      {a.unsigned_number("handler").error(),
       "invalid args `handler` for command `set_ignore_cursor_events`: expected a whole number of "
       "at least 0, found a number"},
      {a.text("missing").error(),
       "invalid args `missing` for command `set_ignore_cursor_events`: command "
       "set_ignore_cursor_events missing required key missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_EQ(*a.text("event"), "e");
  // Arguments that are not an object hold no keys, so a lookup reports the key as missing instead
  // of failing in another way.
  EXPECT_EQ(ShellArgs("plugin:event|listen", json::array()).text("event").error(),
            "invalid args `event` for command `listen`: command listen missing required key event");
}

TEST(ShellArgs, PositionsInEitherFormPhysicalOrLogical) {
  struct Case {
    const char* value;
    double scale;
    std::optional<PhysicalPosition> expected;
  };
  // The kind may stand in a type field or be the key around x and y. Logical values are multiplied
  // by the scale and cut toward zero: 10.9 * 1.5 = 16.35 gives 16, and -3.5 * 1.5 = -5.25 gives
  // -5, where rounding down would give -6. Physical values ignore the scale, so 100 stays 100 at
  // scale 2. They must also fit a signed 32-bit number, which 3000000000 does not.
  const Case cases[] = {
      {R"({"type":"Physical","x":100,"y":-20})", 2.0, PhysicalPosition{100, -20}},
      {R"({"Physical":{"x":5,"y":6}})", 1.0, PhysicalPosition{5, 6}},
      {R"({"type":"Logical","x":10.9,"y":-3.5})", 1.5, PhysicalPosition{16, -5}},  // truncated
      {R"({"Logical":{"x":2,"y":3}})", 2.0, PhysicalPosition{4, 6}},
      {R"({"type":"Physical","x":1.5,"y":2})", 1.0, std::nullopt},  // physical is whole
      {R"({"type":"Physical","x":3000000000,"y":2})", 1.0, std::nullopt},
      {R"({"type":"Physical","x":1})", 1.0, std::nullopt},
      {R"({"type":"Inches","x":1,"y":1})", 1.0, std::nullopt},
      {R"([1,2])", 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const json args = {{"value", json::parse(c.value)}};
    auto p = ShellArgs("plugin:window|set_position", args).position("value", c.scale);
    if (c.expected) {
      ASSERT_TRUE(p) << c.value << ": " << p.error();
      EXPECT_EQ(*p, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(p) << c.value;
      // Only the start of the message is pinned, as the reasons differ from row to row.
      EXPECT_TRUE(p.error().starts_with("invalid args `value` for command `set_position`: "))
          << p.error();
    }
  }
}

TEST(ValueForms, MonitorCarriesDisplayAndWorkArea) {
  MonitorInfo m{.x = -1920,
                .y = 0,
                .width = 1920,
                .height = 1080,
                .work_x = -1920,
                .work_y = 0,
                .work_width = 1920,
                .work_height = 1040,
                .scale = 1.5};
  // Position and size are written as they are stored, not divided by the scale of 1.5. The name
  // comes from the second argument.
  EXPECT_EQ(monitor_json(m, "VGA-1").dump(),
            R"({"name":"VGA-1","position":{"x":-1920,"y":0},"scaleFactor":1.5,)"
            R"("size":{"height":1080,"width":1920},"workArea":{"position":{"x":-1920,"y":0},)"
            R"("size":{"height":1040,"width":1920}}})");
}

TEST(ValueForms, AMonitorHoldsItsLeftAndTopEdgesOnly) {
  const MonitorInfo left{.x = -1920, .y = -200, .width = 1920, .height = 1080};
  struct Case {
    PhysicalPosition p;
    bool inside;
  };
  // The monitor covers x from -1920 to -1 and y from -200 to 879. The far edges, -1920 + 1920 = 0
  // and -200 + 1080 = 880, already lie outside, so a point on the border of two adjoining monitors
  // belongs to just one.
  const Case cases[] = {
      {{-1920, -200}, true}, {{-1, 879}, true},  {{0, 0}, false},
      {{-1921, 0}, false},   {{-5, 880}, false}, {{-5, -201}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor_contains(left, c.p), c.inside) << c.p.x << "," << c.p.y;
  }
  // 2147483000 + 4000 exceeds the largest 32-bit int, 2147483647, so the edge cannot be computed
  // in that type. The point lies 647 from the left, well within the width.
  const MonitorInfo huge{.x = 2147483000, .y = 0, .width = 4000, .height = 10};
  EXPECT_TRUE(monitor_contains(huge, {2147483647, 5}));  // no overflow at the far edge
}

}  // namespace
}  // namespace tavrine::webview::page
