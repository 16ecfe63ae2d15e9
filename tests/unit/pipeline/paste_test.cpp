#include "pipeline/paste.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "fakes/fake_input.hpp"
#include "fakes/fake_shell.hpp"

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
const std::string kNotAsked = "no program asked for the text within 1 s of the paste keys";

const std::vector<KeyEvent> kAllThree = {
    {kVkControl, KeyAction::Press}, {kVkV, KeyAction::Click}, {kVkControl, KeyAction::Release}};

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->facilities().clipboard = clipboard_;
    shell_->facilities().keyboard = keyboard_;
  }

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
}

}  // namespace
}  // namespace tavrine
