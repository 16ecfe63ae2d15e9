#include "pipeline/paste.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "fakes/fake_input.hpp"
#include "fakes/fake_shell.hpp"
#include "fixtures/time_scale.hpp"

namespace tavrine {
namespace {

using testing::FakeClipboard;
using testing::FakeKeyboard;
using testing::KeyEvent;

const std::string kText =
    "Hello \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xF0\x9F\x91\x8B\nsecond line";

const std::string kReadBack = "inject: clipboard set, verified=true";
const std::string kReadBackFalse = "inject: clipboard set, verified=false";
const std::string kSent = "inject: Ctrl+V sent";
const std::string kDone = "inject: done \xE2\x86\x92 pasted (text kept in clipboard)";
const std::string kNotAsked = "no program asked for the text within 2.5 s of the paste keys";

const std::vector<KeyEvent> kAllThree = {
    {kVkControl, KeyAction::Press}, {kVkV, KeyAction::Click}, {kVkControl, KeyAction::Release}};

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->facilities().clipboard = clipboard_;
    shell_->facilities().keyboard = keyboard_;
  }

  // The hotkey's press or release, as the pipeline tells the paste of it.
  void hotkey(bool down) { shell_->facilities().paste_coordinator->hotkey(down); }

  // The messages of debug.log, timestamps taken off.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    const auto path = shell_->config_dir() / "debug.log";
    if (!std::filesystem::exists(path, ec)) return lines;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
  }

  std::shared_ptr<testing::FakeShell> shell_ = testing::make_fake_shell();
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeKeyboard> keyboard_ = std::make_shared<FakeKeyboard>();
};

struct Case {
  const char* name;
  std::function<void(FakeClipboard&, FakeKeyboard&, Facilities&)> script;
  std::optional<std::string> error;  // nothing: "pasted"
  std::vector<std::string> log;
  std::vector<KeyEvent> actions;
};

TEST_F(PasteTest, OutcomesFollowTheFirstFailure) {
  const std::string open_fail = "cannot open the X display \":9\"";
  const std::string press_fail = "the simulated Control press failed: BadValue";
  const std::string v_fail = "the simulated V release failed: BadValue";
  const std::string release_fail = "the simulated Control release failed: BadValue";
  const auto fail = [](uint16_t vk, KeyAction a, std::string text) {
    return [=](FakeClipboard&, FakeKeyboard& k, Facilities&) { k.fails[{vk, a}] = text; };
  };
  const Case cases[] = {
      {"success", [](auto&, auto&, auto&) {}, std::nullopt, {kReadBack, kSent, kDone}, kAllThree},
      {"clipboard cannot be set",
       [](FakeClipboard& c, auto&, auto&) { c.set_fails_with = "the clipboard is open elsewhere"; },
       "the clipboard is open elsewhere",
       {},
       {}},
      {"no clipboard facility",
       [](auto&, auto&, Facilities& f) { f.clipboard = nullptr; },
       "the clipboard is not available in this build",
       {},
       {}},
      {"the target asked for the text",
       [](FakeClipboard& c, auto&, auto&) { c.read_outcome = PasteRead::Asked; },
       std::nullopt,
       {kReadBack, kSent, kDone},
       kAllThree},
      {"nobody asked for the text after the keys",
       [](FakeClipboard& c, auto&, auto&) { c.read_outcome = PasteRead::NotAsked; },
       kNotAsked,
       {kReadBack, kSent, "inject: not pasted: " + kNotAsked},
       kAllThree},
      {"the keys fail and nobody asked: the keys count",
       [&](FakeClipboard& c, FakeKeyboard& k, auto&) {
         c.read_outcome = PasteRead::NotAsked;
         k.fails[{kVkV, KeyAction::Click}] = v_fail;
       },
       v_fail,
       {kReadBack, "inject: Ctrl+V failed: " + v_fail},
       kAllThree},
      {"read-back differs",
       [](FakeClipboard& c, auto&, auto&) { c.get_returns = "something else"; },
       std::nullopt,
       {kReadBackFalse, kSent, kDone},
       kAllThree},
      {"read-back differs by one trailing byte",
       [](FakeClipboard& c, auto&, auto&) { c.get_returns = kText + "\n"; },
       std::nullopt,
       {kReadBackFalse, kSent, kDone},
       kAllThree},
      {"read-back fails",
       [](FakeClipboard& c, auto&, auto&) { c.get_fails_with = "no text"; },
       std::nullopt,
       {kReadBackFalse, kSent, kDone},
       kAllThree},
      {"keyboard cannot be opened",
       [&](auto&, FakeKeyboard& k, auto&) { k.open_fails_with = open_fail; },
       open_fail,
       {kReadBack, "inject: Ctrl+V failed: " + open_fail},
       {}},
      {"no keyboard facility",
       [](auto&, auto&, Facilities& f) { f.keyboard = nullptr; },
       "keyboard simulation is not available in this build",
       {kReadBack, "inject: Ctrl+V failed: keyboard simulation is not available in this build"},
       {}},
      {"Control press fails",
       fail(kVkControl, KeyAction::Press, press_fail),
       press_fail,
       {kReadBack, "inject: Ctrl+V failed: " + press_fail},
       kAllThree},
      {"V click fails",
       fail(kVkV, KeyAction::Click, v_fail),
       v_fail,
       {kReadBack, "inject: Ctrl+V failed: " + v_fail},
       kAllThree},
      {"Control release fails",
       fail(kVkControl, KeyAction::Release, release_fail),
       release_fail,
       {kReadBack, "inject: Ctrl+V failed: " + release_fail},
       kAllThree},
      {"press and click fail: the press counts",
       [&](auto&, FakeKeyboard& k, auto&) {
         k.fails[{kVkControl, KeyAction::Press}] = press_fail;
         k.fails[{kVkV, KeyAction::Click}] = v_fail;
       },
       press_fail,
       {kReadBack, "inject: Ctrl+V failed: " + press_fail},
       kAllThree},
      {"click and release fail: the click counts",
       [&](auto&, FakeKeyboard& k, auto&) {
         k.fails[{kVkV, KeyAction::Click}] = v_fail;
         k.fails[{kVkControl, KeyAction::Release}] = release_fail;
       },
       v_fail,
       {kReadBack, "inject: Ctrl+V failed: " + v_fail},
       kAllThree},
      {"read-back differs and the keys fail",
       [&](FakeClipboard& c, FakeKeyboard& k, auto&) {
         c.get_returns = "";
         k.fails[{kVkV, KeyAction::Click}] = v_fail;
       },
       v_fail,
       {kReadBackFalse, "inject: Ctrl+V failed: " + v_fail},
       kAllThree},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = testing::make_fake_shell();
    auto clipboard = std::make_shared<FakeClipboard>();
    auto keyboard = std::make_shared<FakeKeyboard>();
    shell->facilities().clipboard = clipboard;
    shell->facilities().keyboard = keyboard;
    c.script(*clipboard, *keyboard, shell->facilities());
    shell_ = shell;

    const auto result = inject_text(shell, kText);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, "pasted");
    }
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(keyboard->actions(), c.actions);
    // A session that was opened is closed before the call returns.
    EXPECT_EQ(keyboard->closes(), keyboard->open_fails_with ? 0 : keyboard->opens());
    if (shell->facilities().clipboard) {
      EXPECT_EQ(clipboard->sets(), std::vector<std::string>{kText});
      // Once set, the text stays on the clipboard whatever the keys did.
      if (!clipboard->set_fails_with) {
        EXPECT_EQ(clipboard->content(), kText);
      }
    }
    if (clipboard->set_fails_with || !shell->facilities().clipboard) {
      EXPECT_EQ(clipboard->gets(), 0);
      EXPECT_EQ(keyboard->opens(), 0);
    }
  }
}

TEST_F(PasteTest, AFailedReleaseLeavesNoKeyDown) {
  keyboard_->fails[{kVkControl, KeyAction::Release}] = "lost";
  EXPECT_FALSE(inject_text(shell_, "x").ok());
  EXPECT_EQ(keyboard_->released_on_close(), std::vector<uint16_t>{kVkControl});
}

TEST_F(PasteTest, TheTextReachesTheClipboardByteForByte) {
  const std::string texts[] = {"", "a", std::string("nul\0inside", 10), "\xFF\xFE not UTF-8",
                               std::string(1 << 20, 'x') + "\xF0\x9F\x8E\x89"};
  for (const auto& text : texts) {
    auto clipboard = std::make_shared<FakeClipboard>();
    shell_->facilities().clipboard = clipboard;
    const auto result = inject_text(shell_, text);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(clipboard->content(), text);
  }
  // Each verified against exactly what was given.
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kReadBack), 5);
}

TEST_F(PasteTest, RunsOnTheCallersThreadAndWaitsBeforeTheKeys) {
  Result<std::string> result = make_error("not run");
  std::thread::id caller;
  std::thread worker([&] {
    caller = std::this_thread::get_id();
    result = inject_text(shell_, kText);
  });
  worker.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(clipboard_->thread(), caller);
  EXPECT_EQ(keyboard_->thread(), caller);
  // The clipboard is given its time between the read-back and the keys.
  EXPECT_GE(keyboard_->opened_at() - clipboard_->last_get_at(), std::chrono::milliseconds(120));
  // The session (and a key it lent) lasts until the target has asked.
  EXPECT_GE(keyboard_->closed_at(), clipboard_->last_wait_end());
}

using namespace std::chrono_literals;
using testing::scaled;

// Pastes `texts` one after another through `turn` on a thread of its own,
// waiting `gap` before each.
std::thread paste_all(PasteTurn turn, std::vector<std::string> texts,
                      std::chrono::milliseconds gap = 0ms) {
  return std::thread([turn = std::move(turn), texts = std::move(texts), gap]() mutable {
    for (auto& t : texts) {
      std::this_thread::sleep_for(gap);
      (void)turn.paste(t);
    }
  });
}

// Two dictations stopped one after the other: the earlier one's text arrives
// sentence by sentence while the later one's is ready at once. The later one
// waits for the whole earlier text, and no two pastes overlap.
TEST_F(PasteTest, ALaterDictationFollowsTheWholeTextOfAnEarlierOne) {
  clipboard_->read_outcome = PasteRead::Asked;
  clipboard_->read_delay = 30ms;
  PasteTurn first(shell_);
  PasteTurn second(shell_);
  // Each place is left when its thread ends, as a finish step leaves its own.
  std::thread one =
      paste_all(std::move(first), {"One alpha. ", "One bravo. ", "One charlie."}, 300ms);
  std::thread two = paste_all(std::move(second), {"Two echo. ", "Two foxtrot."});
  one.join();
  two.join();
  EXPECT_EQ(clipboard_->sets(),
            (std::vector<std::string>{"One alpha. ", "One bravo. ", "One charlie.", "Two echo. ",
                                      "Two foxtrot."}));
  EXPECT_EQ(clipboard_->most_at_once(), 1);
}

// An earlier dictation whose engine is silent holds a later one's text only a
// few seconds; when it answers at last, its text follows.
TEST_F(PasteTest, ASilentEarlierDictationHoldsALaterOneOnlyAFewSeconds) {
  clipboard_->read_outcome = PasteRead::Asked;
  auto silent = std::make_unique<PasteTurn>(shell_);
  PasteTurn later(shell_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(later.paste("Later.").ok());
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, 2500ms);
  EXPECT_LE(held, scaled(30s)) << "the later text waited far past the stall";
  ASSERT_TRUE(silent->paste("Earlier, at last.").ok());
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"Later.", "Earlier, at last."}));
}

// While a hotkey is down its grab takes every key event: nothing is keyed
// then, and a press that came around the keystroke gets the keys sent again.
TEST_F(PasteTest, TheKeysWaitForTheHotkeyToBeUp) {
  clipboard_->read_outcome = PasteRead::Asked;
  hotkey(true);
  auto pasted = std::async(std::launch::async, [&] { return inject_text(shell_, "held"); });
  EXPECT_EQ(pasted.wait_for(scaled(400ms)), std::future_status::timeout);
  EXPECT_TRUE(clipboard_->sets().empty());
  hotkey(false);
  ASSERT_TRUE(pasted.get().ok());
  EXPECT_EQ(keyboard_->actions(), kAllThree);

  // The press lands between the check and the keys: those went into the grab.
  auto keyboard = std::make_shared<FakeKeyboard>();
  shell_->facilities().keyboard = keyboard;
  clipboard_->read_outcomes = {PasteRead::NotAsked};
  std::thread releaser;
  keyboard->on_key = [&, pressed = false](const KeyEvent&) mutable {
    if (std::exchange(pressed, true)) return;
    hotkey(true);
    releaser = std::thread([this] {
      std::this_thread::sleep_for(200ms);
      hotkey(false);
    });
  };
  const auto again = inject_text(shell_, "grabbed");
  releaser.join();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(keyboard->actions().size(), 2 * kAllThree.size());
}

// The hotkey grabs its key with Control while the paste's Control is down
// (a press then carries it): it hears of that Control before the press is
// sent and after the release, also when the keys fail half way.
TEST_F(PasteTest, TheHotkeyHearsOfThePastesControlAroundTheKeys) {
  clipboard_->read_outcome = PasteRead::Asked;
  auto& coordinator = shell_->facilities().paste_coordinator;
  keyboard_->paste = coordinator;
  std::vector<std::string> heard;
  auto owner = std::make_shared<int>();
  coordinator->on_paste_control(owner, [&](bool down) { heard.push_back(down ? "down" : "up"); });
  keyboard_->on_key = [&](const KeyEvent& e) {
    heard.push_back(e.vk == kVkControl ? "Control" : "V");
  };
  ASSERT_TRUE(inject_text(shell_, "one").ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"down", "Control", "V", "Control", "up"}));

  heard.clear();
  keyboard_->fails[{kVkControl, KeyAction::Release}] = "refused";
  EXPECT_FALSE(inject_text(shell_, "two").ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"down", "Control", "V", "Control", "up"}))
      << "a release that failed still ends the grab, at the session's close";

  owner.reset();  // a facility that is gone hears nothing
  heard.clear();
  keyboard_->fails.clear();
  ASSERT_TRUE(inject_text(shell_, "three").ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"Control", "V", "Control"}));
}

// A press in the moment between the clipboard and the keys (the next dictation
// held early) holds the keys back until its release, too.
TEST_F(PasteTest, APressBetweenTheClipboardAndTheKeysHoldsThemBack) {
  clipboard_->read_outcome = PasteRead::Asked;
  std::thread releaser;
  std::atomic<testing::FakeClock::time_point> released_at{};
  clipboard_->on_set = [&](const std::string&) {
    hotkey(true);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(scaled(400ms));
      released_at = testing::FakeClock::now();
      hotkey(false);
    });
  };
  const auto pasted = inject_text(shell_, "early");
  releaser.join();
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(keyboard_->actions(), kAllThree);
  EXPECT_GE(keyboard_->first_key_at(), released_at.load());
}

TEST_F(PasteTest, TheKeysWaitForTheModifiersToBeLetGo) {
  clipboard_->read_outcome = PasteRead::Asked;
  keyboard_->modifiers_until = testing::FakeClock::now() + 400ms;
  const auto start = testing::FakeClock::now();
  ASSERT_TRUE(inject_text(shell_, "a").ok());
  EXPECT_GE(keyboard_->first_key_at() - start, 400ms);

  // Held on: no keys at all, and the text waits on the clipboard.
  auto keyboard = std::make_shared<FakeKeyboard>();
  shell_->facilities().keyboard = keyboard;
  keyboard->modifiers_until = testing::FakeClock::now() + 1h;
  const auto held = inject_text(shell_, "b");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "the paste keys were not sent: a modifier key is still held down");
  EXPECT_TRUE(keyboard->actions().empty());
  EXPECT_EQ(clipboard_->content(), "b");
}

// Once a piece has not landed (nobody asked for it), later pieces send no
// keys: the clipboard gathers all that did not land, in order.
TEST_F(PasteTest, AfterAPieceThatDidNotLandTheRestWaitsOnTheClipboard) {
  clipboard_->read_outcomes = {PasteRead::Asked, PasteRead::NotAsked};
  clipboard_->read_outcome = PasteRead::Asked;
  PasteTurn turn(shell_);
  EXPECT_TRUE(turn.paste("One. ").ok());
  EXPECT_TRUE(turn.all_landed());
  EXPECT_FALSE(turn.paste("Two. ").ok());
  EXPECT_FALSE(turn.paste("Three.").ok());
  EXPECT_FALSE(turn.all_landed());
  EXPECT_EQ(keyboard_->actions().size(), 2 * kAllThree.size());
  EXPECT_EQ(clipboard_->content(), "Two. Three.");
}

}  // namespace
}  // namespace tavrine
