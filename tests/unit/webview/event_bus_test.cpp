/*
 * Exercises the event bus, which routes named events to listeners registered by pages and by the
 * shell's core. The tests register listeners, emit an event and inspect the EmitPlan that comes
 * back: its pages entries name the page, handler and listener id, and its core entries are
 * callbacks that the caller must run itself. Matching goes by event name and, for emit_to, by
 * target as well. The last two tests cover the parsing of targets and the characters allowed in
 * event names.
 */
#include "webview/event_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine::webview {
namespace {

using nlohmann::json;

// "page:handler" for each page delivery, in order.
std::vector<std::string> deliveries(const EmitPlan& plan) {
  std::vector<std::string> out;
  // The listener id is left out, so comparisons of these strings check routing and order but not
  // ids.
  for (const PageDelivery& d : plan.pages) out.push_back(d.page + ":" + std::to_string(d.handler));
  return out;
}

// Four listeners of one event, one per kind of target, as the pages make them.
struct TargetsFixture : ::testing::Test {
  // Runs before each TEST_F on a fresh fixture, so every test starts with the same five listeners.
  // For handlers 3 and 4 the listening page differs from the label of the target, so a bus that
  // matched on the page name would fail the cases below.
  void SetUp() override {
    bus.listen("hud", "tavrine://hud", EventTarget::any(), 1);
    bus.listen("mic", "tavrine://window-moved", EventTarget::window("mic"), 2);
    bus.listen("settings", "tavrine://window-moved", EventTarget::webview_window("mic"), 3);
    bus.listen("main", "tavrine://window-moved", EventTarget::window("hud"), 4);
    bus.listen("main", "tavrine://window-moved", EventTarget::any(), 5);
  }
  EventBus bus;
};

TEST_F(TargetsFixture, EmitReachesEveryListenerOfTheEventWhateverItsTarget) {
  // A plain emit ignores targets altogether, and deliveries come in the order of registration.
  EXPECT_EQ(deliveries(bus.emit("tavrine://window-moved")),
            (std::vector<std::string>{"mic:2", "settings:3", "main:4", "main:5"}));
  EXPECT_EQ(deliveries(bus.emit("tavrine://hud")), (std::vector<std::string>{"hud:1"}));
  EXPECT_TRUE(bus.emit("tavrine://other").pages.empty());
}

TEST_F(TargetsFixture, EmitToReachesThatTargetAndListenersOfAnyTarget) {
  struct Case {
    EventTarget target;
    std::vector<std::string> expected;
  };
  // Kind and label must both match: window "mic" reaches handler 2 but not handler 3, which
  // listens to the webview window of the same label. "settings" is a listening page but nobody's
  // target, so only the any-target listener hears it. Emitting to any reaches the same four as a
  // plain emit.
  const std::vector<Case> cases = {
      {EventTarget::window("mic"), {"mic:2", "main:5"}},
      {EventTarget::webview_window("mic"), {"settings:3", "main:5"}},
      {EventTarget::window("hud"), {"main:4", "main:5"}},
      {EventTarget::window("settings"), {"main:5"}},
      {EventTarget::any(), {"mic:2", "settings:3", "main:4", "main:5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deliveries(bus.emit_to(c.target, "tavrine://window-moved")), c.expected)
        << c.target.to_json().dump();
  }
}

TEST(EventBus, IdsAreNewPerListenerAndTravelWithTheDelivery) {
  EventBus bus;
  const EventId a = bus.listen("hud", "e", EventTarget::any(), 7);
  // The same page, event and handler again makes a second listener with its own id; registrations
  // are not merged.
  const EventId b = bus.listen("hud", "e", EventTarget::any(), 7);
  // Core listeners draw their ids from the same rising sequence as page listeners, which is why c
  // must lie between b and d.
  const EventId c = bus.listen_core("e", [](const json&) {});
  bus.unlisten("hud", "e", a);
  const EventId d = bus.listen("mic", "e", EventTarget::any(), 8);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);  // never reused after an unlisten

  const EmitPlan plan = bus.emit("e");
  // ASSERT rather than EXPECT, because the lines below index into pages and must not run on a
  // shorter list.
  ASSERT_EQ(plan.pages.size(), 2u);
  // With a removed, the remaining twin comes first. Its id tells it from a, since both carried
  // handler 7.
  EXPECT_EQ(plan.pages[0].id, b);
  EXPECT_EQ(plan.pages[0].handler, 7u);
  EXPECT_EQ(plan.pages[1].id, d);
  EXPECT_EQ(plan.pages[1].handler, 8u);
  EXPECT_EQ(plan.core.size(), 1u);
}

TEST(EventBus, UnlistenRemovesOnlyTheCallersOwnListenerOfThatEvent) {
  struct Case {
    const char* page;
    const char* event;
    bool removed;
  };
  // The id passed is the right one in every row; only the page or the event varies. All of page,
  // event and id must agree before a listener goes.
  const Case cases[] = {
      {"hud", "tavrine://hud", true},
      {"mic", "tavrine://hud", false},  // another page's listener
      {"hud", "tavrine://ptt", false},  // the id under another event
  };
  for (const Case& c : cases) {
    // A new bus for each row, so a removal in one cannot affect the next.
    EventBus bus;
    const EventId id = bus.listen("hud", "tavrine://hud", EventTarget::any(), 1);
    bus.unlisten(c.page, c.event, id);
    EXPECT_EQ(bus.emit("tavrine://hud").pages.empty(), c.removed) << c.page << " " << c.event;
  }

  EventBus bus;
  const EventId core = bus.listen_core("tavrine://hud", [](const json&) {});
  bus.unlisten("hud", "tavrine://hud", core);  // a page cannot remove a core listener
  bus.unlisten("hud", "tavrine://hud", 999);   // nor anything unknown
  EXPECT_EQ(bus.emit("tavrine://hud").core.size(), 1u);
  bus.unlisten_core(core);
  EXPECT_EQ(bus.listener_count(), 0u);
}

TEST(EventBus, ForgetPageDropsThatPageOnly) {
  EventBus bus;
  bus.listen("hud", "e", EventTarget::any(), 1);
  bus.listen("mic", "e", EventTarget::window("mic"), 2);
  bus.listen("hud", "f", EventTarget::window("hud"), 3);
  int core_calls = 0;
  bus.listen_core("e", [&](const json&) { ++core_calls; });

  // Drops the page's listeners under both events, e and f, whatever their targets.
  bus.forget_page("hud");
  EXPECT_EQ(deliveries(bus.emit("e")), (std::vector<std::string>{"mic:2"}));
  EXPECT_TRUE(bus.emit("f").pages.empty());
  const EmitPlan plan = bus.emit_to(EventTarget::window("mic"), "e");
  // Emitting runs no callback: the two emits above left core_calls at 0, and the single call here
  // brings it to 1.
  for (const CoreListener& l : plan.core) l(json(nullptr));
  EXPECT_EQ(core_calls, 1);  // core listeners hear targeted emissions too
}

TEST(EventTarget, ParsesTheThreeKindsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses, and writes back the same
  };
  // An empty label and a label that is a number get the same refusal as a missing one; nothing is
  // converted to text.
  const Case cases[] = {
      {R"({"kind":"Any"})", nullptr},
      {R"({"kind":"Window","label":"mic"})", nullptr},
      {R"({"kind":"WebviewWindow","label":"settings"})", nullptr},
      {R"("Any")", "an event target must be an object with a `kind`"},
      {R"({"label":"mic"})", "an event target needs a `kind` text"},
      {R"({"kind":"App"})",
       "unknown event target kind `App`, expected `Any`, `Window` or `WebviewWindow`"},
      {R"({"kind":"Window"})", "an event target of kind `Window` needs a `label` text"},
      {R"({"kind":"Window","label":""})", "an event target of kind `Window` needs a `label` text"},
      {R"({"kind":"WebviewWindow","label":3})",
       "an event target of kind `WebviewWindow` needs a `label` text"},
  };
  for (const Case& c : cases) {
    const json in = json::parse(c.text);
    auto t = EventTarget::from_json(in);
    if (c.error) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), c.error);
    } else {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      // Compared as JSON values, so the order of keys in the written form does not matter.
      EXPECT_EQ(t->to_json(), in);
    }
  }
}

TEST(EventName, AllowsLettersDigitsAndFourMarks) {
  // The four marks are the colon, slash, hyphen and underscore; a single letter is long enough.
  for (const char* ok : {"tavrine://hud", "a", "Z9", "tavrine://window-moved", "x_y:z/w-"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  // Dots, blanks, line feeds and letters outside ASCII are refused, and so is the empty name.
  for (const char* bad : {"", "a b", "hud!", "ev.ent", "é", "a\n"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrine::webview
