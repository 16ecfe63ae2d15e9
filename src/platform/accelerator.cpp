/*
 * Turns accelerator texts into a Shortcut and back. Parsing splits the text at each plus sign,
 * lowers every part and tries it first as a modifier, then as a key; formatting writes the
 * modifier bits in a fixed order and looks the key up by number. Both directions rest on one list
 * of key names, built on first use, whose positions are the key numbers.
 */
#include "platform/accelerator.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace tavrine {

namespace {

// The order matters: these names follow 70 generated ones, so "Space" is key 71 and
// "NumpadDecimal" 101. Inserting a name in the middle renumbers every key after it.
constexpr std::string_view kNamedKeys[] = {"Space",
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
                                           "NumpadDecimal"};

// Names a user may have stored from other programs' conventions.
constexpr std::pair<std::string_view, std::string_view> kKeyAliases[] = {
    {"esc", "Escape"},     {"return", "Enter"},   {"del", "Delete"},      {"arrowup", "Up"},
    {"arrowdown", "Down"}, {"arrowleft", "Left"}, {"arrowright", "Right"}};

// Names here must be lower case, because they are compared with folded text as they stand. Note
// that "cmd" means Super while "cmdorctrl" means Control.
constexpr std::pair<std::string_view, uint32_t> kModifierNames[] = {
    {"control", kModControl},   {"ctrl", kModControl},
    {"cmdorctrl", kModControl}, {"commandorcontrol", kModControl},
    {"alt", kModAlt},           {"option", kModAlt},
    {"shift", kModShift},       {"super", kModSuper},
    {"meta", kModSuper},        {"cmd", kModSuper},
    {"command", kModSuper},     {"win", kModSuper}};

// The list is a function-local static that never changes afterwards, so references and views into
// it stay valid. Letters take keys 1-26, digits 27-36, F1-F24 37-60 and the numpad digits 61-70.
const std::vector<std::string>& key_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (char c = 'A'; c <= 'Z'; ++c) v.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
    for (int i = 1; i <= 24; ++i) v.push_back("F" + std::to_string(i));
    for (int i = 0; i <= 9; ++i) v.push_back("Numpad" + std::to_string(i));
    for (auto n : kNamedKeys) v.emplace_back(n);
    return v;
  }();
  return names;
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Zero means the name is no modifier, which lets the parser go on to try it as a key.
uint32_t modifier_bit(const std::string& folded) {
  for (auto [name, bit] : kModifierNames) {
    if (name == folded) return bit;
  }
  return 0;
}

// Resolves an alias first, then searches the list without regard to case: "esc" becomes "Escape",
// key 74. The result is the position plus one, so that 0 can mean unknown.
uint32_t key_id(const std::string& folded) {
  std::string_view canonical = folded;
  for (auto [alias, name] : kKeyAliases) {
    if (alias == folded) canonical = name;
  }
  const auto& names = key_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (lower(names[i]) == lower(canonical)) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

Error failure(std::string_view kind, std::string_view offending) {
  return make_error(std::string(kind) + " (\"" + std::string(offending) + "\")");
}

}  // namespace

std::span<const std::string> accelerator_key_names() { return key_names(); }

std::optional<std::string_view> accelerator_key_name(uint32_t key) {
  const auto& names = key_names();
  // Key 0 is what a default Shortcut holds; without this check key - 1 would wrap around.
  if (key == 0 || key > names.size()) return std::nullopt;
  return names[key - 1];
}

Result<Shortcut> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    const size_t end = plus == std::string_view::npos ? text.size() : plus;
    // A text without a plus sign gives one part, and a trailing plus gives an empty last part. The
    // plus sign itself can therefore never be a key name.
    parts.push_back(trim_ascii_space(text.substr(start, end - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Shortcut shortcut;
  int keys = 0;
  bool empty_part = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) {
      // Only noted here, so that a missing key is reported first: "Control+" fails with "no key",
      // while "Control++A" fails with "empty part".
      empty_part = true;
      continue;
    }
    const std::string folded = lower(parts[i]);
    if (uint32_t bit = modifier_bit(folded)) {
      // Repeating a modifier changes nothing, but repeating a key counts twice, so "A+A" is
      // refused.
      shortcut.modifiers |= bit;
    } else if (uint32_t key = key_id(folded)) {
      if (++keys == 1) shortcut.key = key;
    } else {
      // Only the position picks the wording: "Hyperr+A" reports an unknown modifier, "A+Hyperr" an
      // unknown key.
      return failure(i + 1 == parts.size() ? "unknown key" : "unknown modifier", parts[i]);
    }
  }
  if (keys == 0) return failure("no key", text);
  if (keys > 1) return failure("more than one key", text);
  if (empty_part) return failure("empty part", text);
  return shortcut;
}

std::string accelerator_text(const Shortcut& shortcut) {
  std::string out;
  for (auto [bit, name] : {std::pair{kModControl, "Control"}, std::pair{kModAlt, "Alt"},
                           std::pair{kModShift, "Shift"}, std::pair{kModSuper, "Super"}}) {
    if (shortcut.modifiers & bit) out += std::string(name) + "+";
  }
  // A key outside the list prints as "?", which parse_accelerator does not accept back.
  out += accelerator_key_name(shortcut.key).value_or("?");
  return out;
}

}  // namespace tavrine
