/*
 * Checks hotkeys from the text a user writes to the answer of a command. The first tests pin the
 * accelerator grammar: accepted spellings, exact refusals and the round trip to canonical text.
 * The next drive set_hotkey against a temporary settings file and a local fake facility, comparing
 * the facility calls, the file and the stored start-up problem after success and failure. The last
 * ones go through the command rows, where arguments arrive as JSON and answers leave as JSON text.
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
#include "core/router.hpp"
#include "fake_shell.hpp"
#include "platform/accelerator.hpp"
#include "platform/hotkey.hpp"

namespace tavrine {
namespace {

using testing::make_fake_shell;
using testing::read_file;

// --- the accelerator grammar

Shortcut sc(uint32_t mods, std::string_view key) {
  const auto names = accelerator_key_names();
  auto it = std::find(names.begin(), names.end(), key);
  EXPECT_NE(it, names.end()) << key;
  // A key's id is its position in the name list counted from 1, so the first name gives 1 and 0 is
  // never produced. An unknown name has already failed the expectation above.
  return Shortcut{mods, static_cast<uint32_t>(it - names.begin() + 1)};
}

// Each text is compared with a Shortcut built from modifier bits and a canonical key name, so
// different spellings of one combination must give equal values: letter case, spaces, order,
// repeats and aliases all vanish in parsing.
TEST(Accelerator, ParsesWhatUsersWrite) {
  struct Case {
    const char* text;
    uint32_t mods;
    const char* key;
  };
  const Case cases[] = {
      {"F9", 0, "F9"},
      {"f24", 0, "F24"},
      {"Control+Alt+Space", kModControl | kModAlt, "Space"},
      {"  control +  ALT + space ", kModControl | kModAlt, "Space"},
      {"Super+Shift+K", kModShift | kModSuper, "K"},
      {"Shift+F5", kModShift, "F5"},
      {"Control+Enter", kModControl, "Enter"},
      {"Control+-", kModControl, "-"},
      {"Alt+=", kModAlt, "="},
      {"Control+\\", kModControl, "\\"},
      {"Control+`", kModControl, "`"},
      {"numpad7", 0, "Numpad7"},
      {"Control+NUMPADADD", kModControl, "NumpadAdd"},
      {"K+Control", kModControl, "K"},          // order is not the grammar's business
      {"Control+Control+K", kModControl, "K"},  // a repeated modifier changes nothing
      // aliases
      {"Ctrl+Q", kModControl, "Q"},
      {"CmdOrCtrl+Q", kModControl, "Q"},
      {"CommandOrControl+Q", kModControl, "Q"},
      {"Option+Q", kModAlt, "Q"},
      {"Meta+Q", kModSuper, "Q"},
      {"Cmd+Q", kModSuper, "Q"},
      {"Command+Q", kModSuper, "Q"},
      {"Win+Q", kModSuper, "Q"},
      {"Esc", 0, "Escape"},
      {"Control+Return", kModControl, "Enter"},
      {"Del", 0, "Delete"},
      {"Alt+ArrowUp", kModAlt, "Up"},
  };
  for (const auto& c : cases) {
    auto r = parse_accelerator(c.text);
    // Stops here on a refusal, because the next line reads the value of r.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, sc(c.mods, c.key)) << c.text;
  }
}

// A missing key, a second key or an empty part quotes the whole input, while an unknown key or
// modifier quotes just the trimmed part, so "Control+ Hyperr " reports "Hyperr". An unknown word
// counts as a key when it comes last and as a modifier when another part follows, as in "Hyper+K".
// "Control+" is a missing key, but "K+" already has its key and so is an empty part.
TEST(Accelerator, RefusesWithTheKindAndTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no key (\"\")"},
      {"   ", "no key (\"   \")"},
      {"Control+", "no key (\"Control+\")"},
      {"Control+Alt", "no key (\"Control+Alt\")"},
      {"Shift", "no key (\"Shift\")"},
      {"A+B", "more than one key (\"A+B\")"},
      {"Control+F1+F2", "more than one key (\"Control+F1+F2\")"},
      {"Control++K", "empty part (\"Control++K\")"},
      {"+K", "empty part (\"+K\")"},
      {"K+", "empty part (\"K+\")"},
      {"Hyperr", "unknown key (\"Hyperr\")"},
      {"Control+ Hyperr ", "unknown key (\"Hyperr\")"},
      {"Hyper+K", "unknown modifier (\"Hyper\")"},
      {"F25", "unknown key (\"F25\")"},
      {"F0", "unknown key (\"F0\")"},
      {"Numpad10", "unknown key (\"Numpad10\")"},
      {"CapsLock", "unknown key (\"CapsLock\")"},
      {"Control+Plus", "unknown key (\"Plus\")"},
      {"Control+AB", "unknown key (\"AB\")"},
  };
  for (auto [text, want] : cases) {
    auto r = parse_accelerator(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

// Every text the settings page can send: its modifiers in their fixed order and
// every key name it produces, which also round-trips to the same text.
TEST(Accelerator, AcceptsEveryKeyTheSettingsPageSends) {
  // The list comes to 101 names: 26 letters, 10 digits, 24 function keys, 10 numpad digits and the
  // 31 spelled out below.
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int i = 1; i <= 24; ++i) keys.push_back("F" + std::to_string(i));
  for (int i = 0; i <= 9; ++i) keys.push_back("Numpad" + std::to_string(i));
  for (const char* k : {"Space",
                        "Enter",
                        "Tab",
                        "Escape",
                        "`",
                        "-",
                        "=",
                        "[",
                        "]",
                        ";",
                        "'",
                        ",",
                        ".",
                        "/",
                        "\\",
                        "Up",
                        "Down",
                        "Left",
                        "Right",
                        "Home",
                        "End",
                        "PageUp",
                        "PageDown",
                        "Insert",
                        "Delete",
                        "Backspace",
                        "NumpadAdd",
                        "NumpadSubtract",
                        "NumpadMultiply",
                        "NumpadDivide",
                        "NumpadDecimal"}) {
    keys.emplace_back(k);
  }
  // Equal sizes make the check work both ways: a name added to the grammar but not to this list
  // fails here, although each text below would still parse.
  EXPECT_EQ(keys.size(), accelerator_key_names().size());
  // The prefixes name their modifiers in the order accelerator_text writes them; any other order
  // would parse but not come back as the same text.
  for (const std::string prefix : {"", "Control+", "Control+Alt+Shift+Super+", "Alt+Super+"}) {
    for (const auto& key : keys) {
      const std::string text = prefix + key;
      auto r = parse_accelerator(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.error();
      EXPECT_EQ(accelerator_text(*r), text);
    }
  }
}

// --- set_hotkey and hotkey_status

// Parses like the real facilities; registers anything not marked as held by
// another program; keeps the registrations as a list, oldest first.
class FakeHotkeys : public HotkeyFacility {
 public:
  std::vector<std::string> held_elsewhere;  // canonical texts
  std::vector<std::string> registered;      // canonical texts
  std::vector<std::string> calls;           // "+F9" registered, "-F9" unregistered

  Result<Shortcut> parse_shortcut(const std::string& text) override {
    return parse_accelerator(text);
  }
  // The attempt is logged before the refusal, so a held key shows a "+" in calls and nothing in
  // registered. The handler is dropped, as no test here presses a key.
  Result<void> register_shortcut(const Shortcut& s, ShortcutHandler) override {
    const std::string text = accelerator_text(s);
    calls.push_back("+" + text);
    if (std::count(held_elsewhere.begin(), held_elsewhere.end(), text)) {
      return make_error("the key " + text + " is already grabbed by another program");
    }
    registered.push_back(text);
    return {};
  }
  Result<void> unregister_shortcut(const Shortcut& s) override {
    calls.push_back("-" + accelerator_text(s));
    // Removes a single entry, so a combination registered twice stays registered once. The letter
    // case row of ChangesAndRefusals depends on that.
    auto it = std::find(registered.begin(), registered.end(), accelerator_text(s));
    if (it == registered.end()) return make_error("not registered");
    registered.erase(it);
    return {};
  }
};

// Puts a shell, a fake facility and a settings file into the state under test. Its own
// expectations fail if the stored key cannot be registered, so callers must pass false for a text
// that does not parse or should count as never registered.
struct Fixture {
  std::shared_ptr<testing::FakeShell> app = make_fake_shell();
  std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();

  // The state after a start: `stored` in the file and registered (unless told
  // otherwise), and a start-up problem in the slot.
  explicit Fixture(const std::string& stored, bool registered = true) {
    // The facility has to be in place before register_hotkey below asks for it.
    app->facilities().hotkeys = hotkeys;
    Config c = default_config();
    c.hotkey = stored;
    EXPECT_TRUE(write_config(app, c).ok());
    if (registered) {
      EXPECT_TRUE(register_hotkey(app, stored).ok());
    }
    // Drops the "+" of the set-up, so a test sees only the calls it caused itself.
    hotkeys->calls.clear();
    set_hotkey_error("'F9' failed: from the start");
  }
  // The problem slot is set and read without an app, so it outlives this fixture and would leak
  // into the next test if it were not emptied.
  ~Fixture() { set_hotkey_error(std::nullopt); }
  std::string file() { return read_file(app->config_file()); }
  // Writing the same settings again would leave the bytes equal; a changed inode number still
  // gives such a write away.
  ino_t inode() {
    struct stat st {};
    ::stat(app->config_file().c_str(), &st);
    return st.st_ino;
  }
};

// Must stay the same text as the one Fixture puts into the slot, since tests compare it with
// hotkey_status() to show that the slot was left alone.
const std::optional<std::string> kStartProblem = "'F9' failed: from the start";

// Choosing the text already stored succeeds without touching the facility, even when that key was
// never registered. It is therefore no way to retry a failed registration, and the start-up
// problem stays visible.
TEST(SetHotkey, TheStoredTextChangesNothing) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "never registered");
    Fixture f("F9", registered);
    const auto bytes = f.file();
    const auto inode = f.inode();  // every write replaces the file
    EXPECT_TRUE(set_hotkey(f.app, "F9").ok());
    EXPECT_TRUE(f.hotkeys->calls.empty());
    EXPECT_EQ(f.inode(), inode);
    EXPECT_EQ(f.file(), bytes);
    EXPECT_EQ(hotkey_status(), kStartProblem);
  }
}

// The order in calls is the point: the new key is registered before the old one is released, so a
// refusal leaves the old key working. Going from F9 to Shift+F8 held elsewhere logs only
// "+Shift+F8" and F9 stays registered. A stored text that does not parse gets no "-" call, and a
// failing release of a key that was never registered does not spoil the change.
TEST(SetHotkey, ChangesAndRefusals) {
  struct Case {
    const char* name;
    std::string stored;
    std::string next;
    std::vector<std::string> held_elsewhere;
    std::optional<std::string> error;  // nothing: success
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
      // The same combination is registered again before the old one goes.
      {"another letter case",
       "Control+F9",
       "control+f9",
       {},
       std::nullopt,
       {"+Control+F9", "-Control+F9"},
       {"Control+F9"}},
      {"an old text that never parsed", "Alt+", "F10", {}, std::nullopt, {"+F10"}, {"F10"}},
      {"an old key never registered", "F9", "F10", {"F9"}, std::nullopt, {"+F10", "-F9"}, {"F10"}},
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
    // The stored key counts as registered only if it parses and is not held elsewhere: "Alt+"
    // fails the first test, and F9 in the row that marks F9 as held fails the second.
    Fixture f(c.stored,
              parse_accelerator(c.stored).ok() &&
                  std::count(c.held_elsewhere.begin(), c.held_elsewhere.end(), c.stored) == 0);
    // Set after the fixture is built, whose own registration therefore never meets these refusals.
    f.hotkeys->held_elsewhere = c.held_elsewhere;
    const auto bytes = f.file();

    auto r = set_hotkey(f.app, c.next);
    EXPECT_EQ(f.hotkeys->calls, c.calls);
    EXPECT_EQ(f.hotkeys->registered, c.registered_after);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      // A refusal must leave both the file and the old problem text untouched.
      EXPECT_EQ(f.file(), bytes);
      EXPECT_EQ(hotkey_status(), kStartProblem);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      Config want = default_config();
      want.hotkey = c.next;  // exactly as received
      // Compares the whole file, so a change to any other setting would show as well.
      EXPECT_EQ(f.file(), serialize_config_pretty(want));
      EXPECT_EQ(hotkey_status(), std::nullopt);
    }
  }
}

// The registration is not rolled back when saving fails: the caller gets the write error, yet F10
// is live, F9 is gone and the problem slot is empty.
TEST(SetHotkey, AWriteFailureKeepsTheNewKeyAndReleasesTheOld) {
  Fixture f("F9");
  std::filesystem::remove(f.app->config_file());
  // A directory at the file's path makes both reading and writing the settings fail.
  std::filesystem::create_directory(f.app->config_file());
  // Unreadable settings give the defaults, whose hotkey is the registered F9.
  const auto expected = write_config(f.app, default_config());
  ASSERT_FALSE(expected.ok());

  auto r = set_hotkey(f.app, "F10");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), expected.error());
  EXPECT_EQ(f.hotkeys->registered, std::vector<std::string>{"F10"});
  EXPECT_EQ(hotkey_status(), std::nullopt);
  // The failed write must not have replaced or removed what stood at the path.
  EXPECT_TRUE(std::filesystem::is_directory(f.app->config_file()));
}

TEST(SetHotkey, WithoutAFacilityNothingChanges) {
  Fixture f("F9");
  // Empties only the shell's pointer; the fixture keeps its own reference to the fake.
  f.app->facilities().hotkeys.reset();
  const auto bytes = f.file();
  auto r = set_hotkey(f.app, "F10");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "global hotkeys are not available in this build");
  EXPECT_EQ(f.file(), bytes);
}

// --- the command rows

Answer run(const ShellHandle& app, std::string_view name, const Json& args) {
  // Finds the row by name and calls it directly, with the arguments wrapped as a CallArgs.
  for (const auto& row : hotkey_commands()) {
    if (row.name == name) {
      EXPECT_TRUE(row.sync) << name << " should be a sync command";
      return row.sync(CallArgs(app, std::string(name), args));
    }
  }
  // ASSERT macros need a function that returns void, so the failure is recorded here and an error
  // returned for the caller's own assertion to stop on.
  ADD_FAILURE() << "no row " << name;
  return make_error("no row");
}

// A successful answer is JSON text, so a problem comes back with its quotes and no problem as
// null. Errors from set_hotkey pass through unchanged. The steps share one fixture and their order
// matters: the slot is full at first and is emptied by the change to F10.
TEST(HotkeyCommands, AnswerNullTextOrTheBodysError) {
  Fixture f("F9");
  auto status = run(f.app, "hotkey_status", Json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "\"'F9' failed: from the start\"");

  auto bad = run(f.app, "set_hotkey", Json{{"hotkey", "Control+"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad shortcut: no key (\"Control+\")");

  // A missing argument and one of the wrong type must both be refused with the same beginning.
  for (const Json& args : {Json::object(), Json{{"hotkey", 9}}}) {
    auto wrong = run(f.app, "set_hotkey", args);
    ASSERT_FALSE(wrong.ok()) << args;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(wrong.error().rfind("invalid args `hotkey` for command `set_hotkey`: ", 0), 0u)
        << wrong.error();
  }

  auto changed = run(f.app, "set_hotkey", Json{{"hotkey", "F10"}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, "null");
  // Reads the settings back to show that the command saved the key and did not merely answer null.
  EXPECT_EQ(load_config(f.app).hotkey, "F10");

  status = run(f.app, "hotkey_status", Json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "null");
}

}  // namespace
}  // namespace tavrine
