/*
 * Changes the global hotkey through a fake shell and a fake hotkey facility, then compares the
 * exact key calls, the config file and the status message. In the recorded calls, "+F10" is an
 * attempt to register a key and "-F9" a release. A fixture first brings the state to that of a
 * finished start. From there a refusal must leave the file, the registered key and the status as
 * they were, while a change that registers a new key also stores it and clears the status. The
 * last test goes through the command rows, where answers are JSON text.
 */
#include "pipeline/hotkey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fakes/fake_hotkeys.hpp"
#include "fakes/fake_shell.hpp"
#include "pipeline/commands.hpp"
#include "platform/accelerator.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {
namespace {

using testing::make_fake_shell;
using testing::read_file;

// --- set_hotkey and hotkey_status

struct Fixture {
  std::shared_ptr<testing::FakeShell> app = make_fake_shell();
  std::shared_ptr<testing::FakeHotkeys> hotkeys = std::make_shared<testing::FakeHotkeys>();

  // The state after a start: `stored` in the file and registered (unless told
  // otherwise), and a start-up problem in the slot.
  explicit Fixture(const std::string& stored, bool registered = true) {
    // The fake has to be in place before register_hotkey runs below, so that the starting key is
    // recorded as held in it.
    app->facilities().hotkeys = hotkeys;
    Config c = default_config();
    c.hotkey = stored;
    EXPECT_TRUE(write_config(app, c).ok());
    if (registered) {
      EXPECT_TRUE(register_hotkey(app, stored).ok());
    }
    // Drops the "+" entry of the starting registration, so the expected lists hold only what the
    // tested call does.
    hotkeys->clear_calls();
    // A message that is already there lets a test tell "left alone" from "cleared".
    set_hotkey_error("'F9' failed: from the start");
  }
  // The message is set without naming a shell, so it would outlive this fixture and reach the next
  // test.
  ~Fixture() { set_hotkey_error(std::nullopt); }
  std::string file() { return read_file(app->config_file()); }
  // Comparing bytes alone would miss a rewrite with identical content; a new file that takes the
  // path while the old one still exists has another inode number.
  ino_t inode() {
    struct stat st {};
    ::stat(app->config_file().c_str(), &st);
    return st.st_ino;
  }
};

// Must stay equal to the text the Fixture constructor sets; it is an optional so that it compares
// directly with hotkey_status().
const std::optional<std::string> kStartProblem = "'F9' failed: from the start";

TEST(SetHotkey, TheHeldKeyChangesNothing) {
  Fixture f("F9");
  const auto bytes = f.file();
  const auto inode = f.inode();  // every write replaces the file
  EXPECT_TRUE(set_hotkey(f.app, "F9").ok());
  EXPECT_TRUE(f.hotkeys->calls().empty());
  EXPECT_EQ(f.inode(), inode);
  EXPECT_EQ(f.file(), bytes);
  EXPECT_EQ(hotkey_status(), kStartProblem);
}

// The process releases what it registered, whatever config.json says now (a
// hand edit, another copy of the program), and a key the file names but
// nobody registered is registered when chosen.
TEST(SetHotkey, WhatIsHeldCountsNotWhatTheFileSays) {
  struct Case {
    const char* name;
    std::string stored;  // registered at the start
    std::string file;    // what config.json says by the time of the change
    std::string next;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"the file names another key", "F9", "F7", "F10", {"+F10", "-F9"}},
      {"the file names the new key", "F9", "F10", "F10", {"+F10", "-F9"}},
      {"the file names the held key in another case", "F9", "f9", "F9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.stored);
    // Written after the fixture has registered its key, so file and registration now disagree. In
    // the first row F9 is held and the file says F7: choosing F10 must release F9, and F7 is never
    // touched.
    Config edited = default_config();
    edited.hotkey = c.file;
    ASSERT_TRUE(write_config(f.app, edited).ok());
    ASSERT_TRUE(set_hotkey(f.app, c.next).ok());
    EXPECT_EQ(f.hotkeys->calls(), c.calls);
    // Registered keys are listed in the normalised spelling, so the chosen text is parsed and
    // printed again before comparing.
    EXPECT_EQ(f.hotkeys->registered(),
              std::vector<std::string>{accelerator_text(*parse_accelerator(c.next))});
    // In the third row no key call is made, yet the file must read back as F9 and not f9.
    EXPECT_EQ(load_config(f.app).hotkey, c.next);
  }

  // A start whose key was refused: choosing that key again registers it.
  Fixture failed("F9", false);
  ASSERT_TRUE(set_hotkey(failed.app, "F9").ok());
  EXPECT_EQ(failed.hotkeys->calls(), std::vector<std::string>{"+F9"});
  EXPECT_EQ(failed.hotkeys->registered(), std::vector<std::string>{"F9"});
  EXPECT_EQ(hotkey_status(), std::nullopt);
}

TEST(SetHotkey, ChangesAndRefusals) {
  struct Case {
    const char* name;
    std::string stored;
    std::string next;
    std::vector<std::string> held_elsewhere;
    std::optional<std::string> error;  // nothing: success
    // A refused attempt is recorded too: "+Shift+F8" appears although that registration fails.
    std::vector<std::string> calls;
    std::vector<std::string> registered_after;
  };
  const Case cases[] = {
      {"another key",
       "F9",
       "Control+Alt+K",
       {},
       std::nullopt,
       {"+Control+Alt+K", "-F9"},
       {"Control+Alt+K"}},
      // The same combination is held already: only the text changes.
      {"another letter case", "Control+F9", "control+f9", {}, std::nullopt, {}, {"Control+F9"}},
      {"an old text that never parsed", "Alt+", "F10", {}, std::nullopt, {"+F10"}, {"F10"}},
      {"an old key never registered", "F9", "F10", {"F9"}, std::nullopt, {"+F10"}, {"F10"}},
      {"the paste's own keys", "F9", "Control+V", {}, kPasteChordRefused, {}, {"F9"}},
      {"the paste's own keys in another case", "F9", "ctrl+v", {}, kPasteChordRefused, {}, {"F9"}},
      {"unparsable", "F9", "Hyper+K", {}, "bad shortcut: unknown modifier (\"Hyper\")", {}, {"F9"}},
      {"no key", "F9", "Control+", {}, "bad shortcut: no key (\"Control+\")", {}, {"F9"}},
      {"held by another program",
       "F9",
       "Shift+F8",
       {"Shift+F8"},
       "the key Shift+F8 is already grabbed by another program",
       {"+Shift+F8"},
       {"F9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture expects its registration to succeed, so it is skipped for a stored text that
    // does not parse ("Alt+") and for a stored key that is held elsewhere. F9 in the "never
    // registered" row therefore gets no "-F9".
    Fixture f(c.stored,
              parse_accelerator(c.stored).ok() &&
                  std::count(c.held_elsewhere.begin(), c.held_elsewhere.end(), c.stored) == 0);
    f.hotkeys->held_elsewhere = {c.held_elsewhere.begin(), c.held_elsewhere.end()};
    const auto bytes = f.file();

    auto r = set_hotkey(f.app, c.next);
    EXPECT_EQ(f.hotkeys->calls(), c.calls);
    EXPECT_EQ(f.hotkeys->registered(), c.registered_after);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(f.file(), bytes);
      EXPECT_EQ(hotkey_status(), kStartProblem);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      Config want = default_config();
      want.hotkey = c.next;  // exactly as received
      // The text is stored as typed while the registration is normalised: "control+f9" goes into
      // the file, and "Control+F9" stays registered.
      EXPECT_EQ(f.file(), serialize_config_pretty(want));
      EXPECT_EQ(hotkey_status(), std::nullopt);
    }
  }
}

// "keeping the old shortcut" is what the page says then, and so it is: the old
// key stays registered and the new one is given up.
TEST(SetHotkey, AWriteFailureKeepsTheOldKeyAndGivesUpTheNew) {
  Fixture f("F9");
  std::filesystem::remove(f.app->config_file());
  std::filesystem::create_directory(f.app->config_file());
  // A directory at the config path makes writing fail; the error is taken from a real attempt, so
  // its wording need not be spelled out here.
  const auto expected = write_config(f.app, default_config());
  ASSERT_FALSE(expected.ok());

  auto r = set_hotkey(f.app, "F10");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), expected.error());
  // The new key is registered before the write, so a failed write has to release it again; F9 is
  // not let go until the write has succeeded.
  EXPECT_EQ(f.hotkeys->calls(), (std::vector<std::string>{"+F10", "-F10"}));
  EXPECT_EQ(f.hotkeys->registered(), std::vector<std::string>{"F9"});
  EXPECT_EQ(hotkey_status(), kStartProblem);
  EXPECT_TRUE(std::filesystem::is_directory(f.app->config_file()));

  // Once the file can be written again, F9 is still what is released.
  std::filesystem::remove(f.app->config_file());
  f.hotkeys->clear_calls();
  ASSERT_TRUE(set_hotkey(f.app, "F10").ok());
  EXPECT_EQ(f.hotkeys->calls(), (std::vector<std::string>{"+F10", "-F9"}));
}

TEST(SetHotkey, WithoutAFacilityNothingChanges) {
  Fixture f("F9");
  // Only the shell's reference goes; the fixture still owns the fake.
  f.app->facilities().hotkeys.reset();
  const auto bytes = f.file();
  auto r = set_hotkey(f.app, "F10");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "global hotkeys are not available in this build");
  EXPECT_EQ(f.file(), bytes);
}

// --- the command rows

Answer run(const ShellHandle& app, std::string_view name, const Json& args) {
  for (const auto& row : hotkey_commands()) {
    if (row.name == name) {
      EXPECT_TRUE(row.sync) << name << " should be a sync command";
      return row.sync(CallArgs(app, std::string(name), args));
    }
  }
  // Marks the test as failed and still returns an error, so a misspelt name cannot pass for an
  // answer.
  ADD_FAILURE() << "no row " << name;
  return make_error("no row");
}

TEST(HotkeyCommands, AnswerNullTextOrTheBodysError) {
  Fixture f("F9");
  auto status = run(f.app, "hotkey_status", Json::object());
  ASSERT_TRUE(status.ok());
  // The quotes belong to the answer, since a text comes back as a JSON string.
  EXPECT_EQ(*status, "\"'F9' failed: from the start\"");

  auto bad = run(f.app, "set_hotkey", Json{{"hotkey", "Control+"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad shortcut: no key (\"Control+\")");

  // A missing argument and one of the wrong type must give the same opening words; rfind with
  // position 0 matches only at the start, and the detail after it is left open.
  for (const Json& args : {Json::object(), Json{{"hotkey", 9}}}) {
    auto wrong = run(f.app, "set_hotkey", args);
    ASSERT_FALSE(wrong.ok()) << args;
    EXPECT_EQ(wrong.error().rfind("invalid args `hotkey` for command `set_hotkey`: ", 0), 0u)
        << wrong.error();
  }

  auto changed = run(f.app, "set_hotkey", Json{{"hotkey", "F10"}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, "null");
  EXPECT_EQ(load_config(f.app).hotkey, "F10");

  status = run(f.app, "hotkey_status", Json::object());
  ASSERT_TRUE(status.ok());
  // The successful change cleared the start problem, and an empty status is answered as JSON null.
  EXPECT_EQ(*status, "null");
}

}  // namespace
}  // namespace tavrine
