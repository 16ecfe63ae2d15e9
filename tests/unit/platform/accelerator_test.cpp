/*
 * Checks the accelerator parser in three ways: spellings that must give a known shortcut,
 * spellings that must fail with an exact message, and key names that must survive a round trip.
 * Expected shortcuts are built by `sc` from the same name table the parser's module exposes, so no
 * key number is written out here. The round trip feeds `parse_accelerator`'s result to
 * `accelerator_text` and compares with the starting text.
 */
#include "platform/accelerator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tavrine {
namespace {

// A key's number is its place in accelerator_key_names() counted from 1, so the first name gives 1
// and 0 is never produced. The search is exact, so callers pass the table's own spelling,
// "Numpad7" and not "numpad7".
Shortcut sc(uint32_t mods, std::string_view key) {
  const auto names = accelerator_key_names();
  auto it = std::find(names.begin(), names.end(), key);
  // This does not stop the test: an unknown name is reported and the number returned is one past
  // the last key.
  EXPECT_NE(it, names.end()) << key;
  return Shortcut{mods, static_cast<uint32_t>(it - names.begin() + 1)};
}

TEST(Accelerator, ParsesWhatUsersWrite) {
  struct Case {
    const char* text;
    uint32_t mods;
    const char* key;
  };
  // The right-hand key is the canonical name, whatever case, padding or alias the text uses: "
  // control +  ALT + space " and "Control+Alt+Space" must give equal shortcuts.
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
    // Must be an ASSERT, since the next line reads the value, which exists only on success.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, sc(c.mods, c.key)) << c.text;
  }
}

TEST(Accelerator, RefusesWithTheKindAndTheText) {
  // Messages about the whole combination quote the text untouched, spaces included; messages about
  // one part quote just that part, trimmed: "Control+ Hyperr " reports "Hyperr". An unknown word
  // is called a key when it comes last and a modifier when something follows it. A trailing plus
  // after modifiers alone means no key, but after a key it is an empty part.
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
  std::vector<std::string> keys;
  // The count comes first in this string constructor: one copy of c.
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
  // 26 letters, 10 digits, 24 F keys, 10 numpad digits and 31 named keys make 101. A name added to
  // the parser's table but not to this list fails here.
  EXPECT_EQ(keys.size(), accelerator_key_names().size());
  // Modifiers stand in the order accelerator_text writes them. Another order, such as
  // "Super+Shift+K", parses but would not come back as the same text.
  for (const std::string prefix : {"", "Control+", "Control+Alt+Shift+Super+", "Alt+Super+"}) {
    for (const auto& key : keys) {
      const std::string text = prefix + key;
      auto r = parse_accelerator(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.error();
      EXPECT_EQ(accelerator_text(*r), text);
    }
  }
}

}  // namespace
}  // namespace tavrine
