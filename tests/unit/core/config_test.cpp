/*
 * Pins down how settings are read, written and kept on disk. Text goes through parse_config_json,
 * the arguments of save_config through config_from_value, and two serializers give the indented
 * form used in the file and a compact one. load_config and write_config join these to a file in
 * the configuration folder: a load answers unreadable content with the defaults and leaves it in
 * place, while a write replaces it and reports system errors. Each file test makes its own fake
 * shell and so has a folder of its own, which lets it count the files left behind.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/build_settings.hpp"
#include "fakes/fake_shell.hpp"

namespace tavrine {
namespace {

using testing::make_fake_shell;
using testing::read_file;
using testing::write_file;

// A record as a reader gives it: the required two set, everything else at its absent value.
Config record(std::string engine, std::string hotkey, std::function<void(Config&)> edit = {}) {
  Config c = default_config();
  c.engine_url = std::move(engine);
  c.hotkey = std::move(hotkey);
  // Calling an empty std::function throws, so the default argument has to be skipped.
  if (edit) edit(c);
  return c;
}

struct TextCase {
  const char* name;
  std::string text;
  std::optional<Config> expected;  // nothing: the text does not read as a record
};

// Known members are read strictly and unknown ones are skipped. An unknown key may be nested or
// repeated, but a known one given twice is refused even with equal values. Names are compared with
// case, so "Sounds" counts as unknown. An array is read by position: two elements fill the
// required members and leave the rest at their defaults, twelve fill everything, and one or
// thirteen are refused.
TEST(ConfigText, ReaderRules) {
  // The two required members without braces, so that a case can append to them, repeat one or cut
  // the text off.
  const std::string base = R"("engine_url": "https://e.example", "hotkey": "F8")";
  // The extra text must bring its own leading comma.
  auto obj = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  const Config plain = record("https://e.example", "F8");
  const std::vector<TextCase> cases = {
      {"empty file", "", std::nullopt},
      {"whitespace only", " \t\r\n ", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + obj(""), std::nullopt},
      {"trailing character", obj("") + "x", std::nullopt},
      {"trailing whitespace", " \r\n" + obj("") + " \t\r\n", plain},
      {"second value", obj("") + obj(""), std::nullopt},
      {"comment", obj("") + "//", std::nullopt},
      {"not UTF-8",
       R"({"engine_url": "h)"
       "\xFF"
       R"(", "hotkey": "F8"})",
       std::nullopt},
      {"torn file", "{" + base + R"(, "sounds": fa)", std::nullopt},
      {"top level number", "5", std::nullopt},
      {"device_id null", obj(R"(, "device_id": null)"), std::nullopt},
      {"sounds as string", obj(R"(, "sounds": "true")"), std::nullopt},
      {"sounds as 1", obj(R"(, "sounds": 1)"), std::nullopt},
      {"hotkey missing", R"({"engine_url": "x", "device_id": "d", "sounds": false,
        "hotkey_mode": "hold", "tap_modifier": "option", "beta_updates": false,
        "last_run_version": "", "auto_update": true, "streaming": true, "mic_button": true,
        "mic_button_pos": null})",
       std::nullopt},
      {"required two only", obj(""), plain},
      {"array of two", R"(["https://e.example", "F8"])", plain},
      {"array of one", R"(["https://e.example"])", std::nullopt},
      {"array of twelve",
       R"(["u", "k", "dev", false, "tap", "ctrl", true, "0.1.0", false, false, false, [1, 2]])",
       Config{"u", "k", "dev", false, "tap", "ctrl", true, "0.1.0", false, false, false,
              std::make_pair(1, 2)}},
      {"array of thirteen", R"(["u", "k", "", true, "", "", false, "", true, true, true, null, 1])",
       std::nullopt},
      {"key in another case", obj(R"(, "Sounds": false)"), plain},
      {"unknown key with nested value", obj(R"(, "extra": {"a": [1, {"b": null}], "a": 2})"),
       plain},
      {"unknown key twice", obj(R"(, "extra": 1, "extra": 2)"), plain},
      {"member twice", obj(R"(, "sounds": false, "sounds": false)"), std::nullopt},
      {"required member twice", "{" + base + R"(, "hotkey": "F8"})", std::nullopt},
      {"position pair", obj(R"(, "mic_button_pos": [100, -200])"),
       record("https://e.example", "F8",
              [](Config& c) {
                c.mic_button_pos = {100, -200};
              })},
      {"position extremes", obj(R"(, "mic_button_pos": [-2147483648, 2147483647])"),
       record("https://e.example", "F8",
              [](Config& c) {
                // The ends of the 32-bit range are accepted. 2147483648, one above the upper end,
                // is refused by a later case.
                c.mic_button_pos = {INT32_MIN, INT32_MAX};
              })},
      {"position null", obj(R"(, "mic_button_pos": null)"), plain},
      {"position of one", obj(R"(, "mic_button_pos": [1])"), std::nullopt},
      {"position of three", obj(R"(, "mic_button_pos": [1, 2, 3])"), std::nullopt},
      {"position with fraction", obj(R"(, "mic_button_pos": [1.5, 2])"), std::nullopt},
      {"position written 1.0", obj(R"(, "mic_button_pos": [1.0, 2])"), std::nullopt},
      {"position as object", obj(R"(, "mic_button_pos": {"x": 1, "y": 2})"), std::nullopt},
      {"position out of range", obj(R"(, "mic_button_pos": [2147483648, 0])"), std::nullopt},
      {"every member",
       R"({"engine_url": "u", "hotkey": "k", "device_id": "dev", "sounds": false,
           "hotkey_mode": "tap", "tap_modifier": "ctrl", "beta_updates": true,
           "last_run_version": "0.1.0", "auto_update": false, "streaming": false,
           "mic_button": false, "mic_button_pos": [-5, 7]})",
       Config{"u", "k", "dev", false, "tap", "ctrl", true, "0.1.0", false, false, false,
              std::make_pair(-5, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.expected);
    } else {
      // Only the failure is checked here. The tests that follow check error texts.
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST(ConfigText, DuplicateMemberNamesTheKey) {
  // Both values are equal, so it is the repetition itself that is refused, and the error names the
  // member.
  auto r =
      parse_config_json(R"({"engine_url": "u", "hotkey": "k", "sounds": true, "sounds": true})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `sounds`");
}

// The whole message is compared, prefix included. A missing config key, a missing member and a
// wrong type are told apart, and so are a number of the wrong kind and one out of range: 1.5 is an
// invalid type for i32, 2147483648 an invalid value. Too short an array names the length it should
// have, too long a one just asks for fewer elements.
TEST(ConfigValue, SaveConfigErrorTexts) {
  const std::string p = "invalid args `config` for command `save_config`: ";
  struct Case {
    std::string args;
    std::string error;
  };
  // With both required members present, the third one is what the error has to be about.
  const std::string ok2 = R"("engine_url": "u", "hotkey": "k")";
  const std::vector<Case> cases = {
      {R"({})", p + "command save_config missing required key config"},
      {R"({"Config": {}})", p + "command save_config missing required key config"},
      {R"({"config": {"engine_url": "u"}})", p + "missing field `hotkey`"},
      {R"({"config": {"extra": 1}})", p + "missing field `engine_url`"},
      {R"({"config": {)" + ok2 + R"(, "sounds": "true"}})",
       p + "invalid type: string \"true\", expected a boolean"},
      {R"({"config": {)" + ok2 + R"(, "device_id": 7}})",
       p + "invalid type: integer `7`, expected a string"},
      // Keys of a parsed value are met in byte order: device_id before sounds.
      {R"({"config": {)" + ok2 + R"(, "sounds": 1, "device_id": null}})",
       p + "invalid type: null, expected a string"},
      {R"({"config": 5})", p + "invalid type: integer `5`, expected struct Config"},
      {R"({"config": "x"})", p + "invalid type: string \"x\", expected struct Config"},
      {R"({"config": null})", p + "invalid type: null, expected struct Config"},
      {R"({"config": ["u"]})", p + "invalid length 1, expected struct Config with 12 elements"},
      {R"({"config": ["u","k","",true,"","",false,"",true,true,true,null,0]})",
       p + "invalid length 13, expected fewer elements in array"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": []}})",
       p + "invalid length 0, expected a tuple of size 2"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [1]}})",
       p + "invalid length 1, expected a tuple of size 2"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [1, 2, 3]}})",
       p + "invalid length 3, expected fewer elements in array"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [1.5, 2]}})",
       p + "invalid type: floating point `1.5`, expected i32"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [1, true]}})",
       p + "invalid type: boolean `true`, expected i32"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [2147483648, 0]}})",
       p + "invalid value: integer `2147483648`, expected i32"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": [0, -2147483649]}})",
       p + "invalid value: integer `-2147483649`, expected i32"},
      {R"({"config": {)" + ok2 + R"(, "mic_button_pos": {"x": 1, "y": 2}}})",
       p + "invalid type: map, expected a tuple of size 2"},
      {R"({"config": {)" + ok2 + R"(, "streaming": [true]}})",
       p + "invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments are parsed into a tree first, so config_from_value sees keys in the order of
    // the tree and not of the text.
    auto r = config_from_value(Json::parse(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// One extra key sits inside the record and one beside it. Neither is an error, and the inner one
// must not come back when the record is serialized.
TEST(ConfigValue, ExtraKeysAreDropped) {
  auto r = config_from_value(
      Json::parse(R"({"config": {"engine_url": "u", "hotkey": "k", "theme": "dark"}, "app": 1})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, record("u", "k"));
  EXPECT_EQ(serialize_config_compact(*r).find("theme"), std::string::npos);
}

TEST(ConfigForms, PrettyAndCompactBytes) {
  // The default address comes from the build settings, so it is spliced into the expected text and
  // not written out.
  const std::string url = build::kEngineUrl;
  // Exact bytes: two blanks of indent, a fixed order of members and no newline at the end. The
  // file tests compare against this form.
  EXPECT_EQ(serialize_config_pretty(default_config()),
            "{\n  \"engine_url\": \"" + url +
                "\",\n  \"hotkey\": \"F9\",\n  \"device_id\": \"\",\n  \"sounds\": true,\n"
                "  \"hotkey_mode\": \"hold\",\n  \"tap_modifier\": \"option\",\n"
                "  \"beta_updates\": false,\n  \"last_run_version\": \"\",\n"
                "  \"auto_update\": true,\n  \"streaming\": true,\n  \"mic_button\": true,\n"
                "  \"mic_button_pos\": null\n}");
  Config c = record("u", "k", [](Config& c) { c.mic_button_pos = {100, -200}; });
  EXPECT_EQ(
      serialize_config_compact(c),
      R"({"engine_url":"u","hotkey":"k","device_id":"","sounds":true,"hotkey_mode":"hold",)"
      R"("tap_modifier":"option","beta_updates":false,"last_run_version":"",)"
      R"("auto_update":true,"streaming":true,"mic_button":true,"mic_button_pos":[100,-200]})");
  const std::string pretty = serialize_config_pretty(c);
  // The pair is spread over lines, its numbers one level deeper than the member. A position that
  // is not set is written as null and not left out.
  EXPECT_NE(pretty.find("\"mic_button_pos\": [\n    100,\n    -200\n  ]\n}"), std::string::npos)
      << pretty;
}

TEST(ConfigForms, EscapesAndRoundTrip) {
  // Mixes the quote, the backslash and the slash with controls that have a short escape, two that
  // have none, the delete character and characters of several bytes.
  const std::string odd = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é 日本 😀";
  Config c = record("u", odd);
  const std::string compact = serialize_config_compact(c);
  EXPECT_NE(compact.find(R"("hotkey":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                         "\x7f é 日本 😀\""),
            std::string::npos)
      << compact;
  // Whatever the escaping, both forms must read back as the same record.
  for (const auto& text : {compact, serialize_config_pretty(c)}) {
    auto back = parse_config_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
  }
}

TEST(ConfigFile, MissingFileReadsDefaultsAndCreatesOnlyTheFolder) {
  auto app = make_fake_shell();
  // This call also creates the folder that the next line looks for, so it has to come first.
  EXPECT_EQ(load_config(app), default_config());
  EXPECT_TRUE(std::filesystem::is_directory(app->config_dir()));
  EXPECT_FALSE(std::filesystem::exists(app->config_file()));
}

TEST(ConfigFile, BadFilesReadAsDefaultsAndStayUntouched) {
  auto app = make_fake_shell();
  // In order: an empty file, a torn one, a good record behind a byte-order mark, bytes that are
  // not UTF-8, and a member of the wrong type.
  for (const std::string& bytes :
       {std::string(""), std::string("{\"engine_url\": \"u\", \"hot"),
        std::string("\xEF\xBB\xBF{\"engine_url\":\"u\",\"hotkey\":\"k\"}"), std::string("\xC3\x28"),
        std::string(R"({"engine_url":"u","hotkey":"k","sounds":1})")}) {
    write_file(app->config_file(), bytes);
    EXPECT_EQ(load_config(app), default_config());
    // A load never rewrites a file it could not read. Keeping a copy is left to the next write.
    EXPECT_EQ(read_file(app->config_file()), bytes);
  }
}

// A hand-edited file with a typo still reads as the defaults, but the next
// write keeps the user's bytes beside it first, each broken file under a
// name of its own, and says so in the debug log.
TEST(ConfigFile, AWriteOverAFileThatDoesNotReadKeepsTheUsersBytes) {
  auto app = make_fake_shell();
  // A comma before the closing brace in one, a byte-order mark before a good record in the other.
  const std::string typos[] = {
      "{\"engine_url\": \"https://mine\", \"hotkey\": \"Alt+F2\",}\n",
      "\xEF\xBB\xBF{\"engine_url\":\"https://mine\",\"hotkey\":\"Alt+F2\"}",
  };
  // Both rounds use the same folder, so the copy kept in the second must not replace the one from
  // the first.
  for (const std::string& typo : typos) {
    write_file(app->config_file(), typo);
    ASSERT_TRUE(write_config(app, record("u", "k")).ok());
    EXPECT_EQ(read_file(app->config_file()), serialize_config_pretty(record("u", "k")));
  }
  std::vector<std::string> kept;
  // The end of a kept file's name is not fixed, so copies are found by their prefix. A directory
  // is listed in no particular order, hence the sorting on both sides.
  for (auto& e : std::filesystem::directory_iterator(app->config_dir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("config.json.broken-")) kept.push_back(read_file(e.path()));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want(std::begin(typos), std::end(typos));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  const std::string log = read_file(app->config_dir() / "debug.log");
  // The reason follows the bracket and is left out of the comparison.
  EXPECT_NE(log.find("config.json does not read as settings ("), std::string::npos) << log;
  EXPECT_NE(log.find(": it is kept as " + (app->config_dir() / "config.json.broken-").string()),
            std::string::npos)
      << log;

  // A file that reads, or holds nothing, leaves nothing beside it.
  auto clean = make_fake_shell();
  for (const std::string& bytes : {serialize_config_pretty(record("a", "b")), std::string(" \n")}) {
    write_file(clean->config_file(), bytes);
    ASSERT_TRUE(write_config(clean, record("u", "k")).ok());
  }
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(clean->config_dir())) {
    (void)e;
    ++entries;
  }
  // The one entry is config.json. A kept copy would raise the count, and so would a debug.log
  // written beside it.
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigFile, WriteThenReadAndFolderRecreated) {
  auto app = make_fake_shell();
  Config c = record("https://x", "Alt+F1", [](Config& c) {
    c.mic_button_pos = {-50, 20};
    c.sounds = false;
  });
  ASSERT_TRUE(write_config(app, c).ok());
  EXPECT_EQ(read_file(app->config_file()), serialize_config_pretty(c));
  EXPECT_EQ(load_config(app), c);

  // A write has to create the folder again when it has vanished since the last one.
  std::filesystem::remove_all(app->config_dir());
  ASSERT_TRUE(write_config(app, default_config()).ok());
  EXPECT_EQ(load_config(app), default_config());
  // Only the record is left behind: no temporary files.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(app->config_dir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Members the file lacks are filled with defaults by the load, and the unknown "legacy" is dropped
// there. The write then puts down the full record, so loading and saving is all that brings an
// older file up to date.
TEST(ConfigFile, OlderFileGainsMembersAtTheNextWrite) {
  auto app = make_fake_shell();
  write_file(app->config_file(), R"({"engine_url": "u", "hotkey": "k", "legacy": true})");
  ASSERT_TRUE(write_config(app, load_config(app)).ok());
  EXPECT_EQ(read_file(app->config_file()), serialize_config_pretty(record("u", "k")));
}

TEST(ConfigFile, WriteFailureGivesTheSystemText) {
  auto app = make_fake_shell();
  // A directory in this place makes the write fail even for a user with full rights, which taking
  // away permissions would not.
  std::filesystem::create_directories(app->config_file());  // a folder where the file belongs
  auto r = write_config(app, default_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // The same obstacle does not fail a load, which falls back to the defaults.
  EXPECT_EQ(load_config(app), default_config());
}

TEST(ConfigFile, WriteKeepsTheFileMode) {
  auto app = make_fake_shell();
  ASSERT_TRUE(write_config(app, default_config()).ok());
  ::chmod(app->config_file().c_str(), 0600);
  // The second write meets an existing file with mode 0600 and must hand that mode on to whatever
  // takes its place.
  ASSERT_TRUE(write_config(app, record("u", "k")).ok());
  struct stat st {};
  ASSERT_EQ(::stat(app->config_file().c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Counts direct entries and does not descend. The iterator skips "." and "..", and it throws if
// the folder does not exist.
size_t entries_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// config.json kept elsewhere through symbolic links: a write replaces the file at
// the end of the chain, and every link stays a link with its own target.
TEST(ConfigFile, WritesThroughSymbolicLinks) {
  namespace fs = std::filesystem;
  struct Link {
    std::string at;      // under the fake shell's root
    std::string target;  // as written in the link; "@" stands for the root
  };
  struct LinkCase {
    const char* name;
    std::vector<Link> links;  // config.json first
    std::string file;         // where the record lands, under the root
    // When false, the last link dangles and there is nothing to load before the write.
    bool file_exists;
  };
  // Must be the path of the fake shell's config_file() below its root, because the first link is
  // created there and write_config has to run into it.
  const std::string config = "config/com.tavrine.app/config.json";
  // A relative target counts from the folder of its link: "../../dotfiles" climbs from
  // config/com.tavrine.app to the root. In the chain, links/hop points to
  // "../dotfiles/deep/real.json", which is dotfiles/deep/real.json from links but would be
  // config/dotfiles/deep/real.json from the folder of config.json.
  const LinkCase cases[] = {
      {"absolute target", {{config, "@/dotfiles/tavrine.json"}}, "dotfiles/tavrine.json", true},
      {"relative target", {{config, "../../dotfiles/tavrine.json"}}, "dotfiles/tavrine.json", true},
      // The hop's relative target is taken from the hop's own folder.
      {"chain of links",
       {{config, "../../links/hop"}, {"links/hop", "../dotfiles/deep/real.json"}},
       "dotfiles/deep/real.json",
       true},
      {"dangling link: the target is created",
       {{config, "@/dotfiles/new.json"}},
       "dotfiles/new.json",
       false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_fake_shell();
    const fs::path root = app->root.path();
    fs::create_directories(app->config_dir());
    // Created for the dangling link too, where just the file is missing. A missing folder is an
    // error, which the next test covers.
    fs::create_directories((root / c.file).parent_path());
    if (c.file_exists) write_file(root / c.file, R"({"engine_url":"old","hotkey":"F1"})");
    auto target_text = [&](const std::string& t) {
      // "@/dotfiles/new.json" becomes the root followed by "/dotfiles/new.json". Other targets are
      // used as written.
      return t.rfind("@", 0) == 0 ? (root.string() + t.substr(1)) : t;
    };
    for (const Link& l : c.links) {
      fs::create_directories((root / l.at).parent_path());
      fs::create_symlink(target_text(l.target), root / l.at);
    }
    if (c.file_exists) {
      // Shows that the links lead to the old record before the write is tried.
      ASSERT_EQ(load_config(app), record("old", "F1"));
    }

    const Config written = record("u", "Alt+F2", [](Config& r) { r.device_id = "linked"; });
    auto r = write_config(app, written);
    ASSERT_TRUE(r.ok()) << r.error();

    for (const Link& l : c.links) {
      ASSERT_TRUE(fs::is_symlink(root / l.at)) << l.at;
      // The text of the link is compared, so a link rewritten to the resolved path would fail
      // although it led to the same file.
      EXPECT_EQ(fs::read_symlink(root / l.at).string(), target_text(l.target));
    }
    EXPECT_EQ(read_file(root / c.file), serialize_config_pretty(written));
    EXPECT_EQ(load_config(app), written);
    // No temporary file left beside the link or the file.
    EXPECT_EQ(entries_in(app->config_dir()), 1u);
    // For the chain this is dotfiles/deep, the folder of the final file, where a temporary file
    // would be left behind.
    EXPECT_EQ(entries_in((root / c.file).parent_path()), 1u);
  }
}

TEST(ConfigFile, LinksThatLeadNowhereGiveTheSystemTextAndStayLinks) {
  namespace fs = std::filesystem;
  auto app = make_fake_shell();
  fs::create_directories(app->config_dir());
  const fs::path other = app->config_dir() / "other.json";

  // A loop of two links.
  fs::create_symlink("other.json", app->config_file());
  // Both targets are bare names in the same folder, so each link leads to the other and no real
  // file is ever reached.
  fs::create_symlink("config.json", other);
  auto r = write_config(app, default_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(app->config_file()));
  EXPECT_TRUE(fs::is_symlink(other));
  // The two links and nothing else: the failed write leaves no temporary file.
  EXPECT_EQ(entries_in(app->config_dir()), 2u);

  // A target in a folder that does not exist.
  fs::remove(app->config_file());
  // Both links go, so that the second part starts from an empty folder.
  fs::remove(other);
  fs::create_symlink(app->root.path() / "gone" / "tavrine.json", app->config_file());
  r = write_config(app, default_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_symlink(app->config_file()));
  // The write recreates a missing configuration folder, but not the folder a link points into.
  EXPECT_FALSE(fs::exists(app->root.path() / "gone"));
}

TEST(ConfigFile, ReaderDuringWritesSeesOnlyWholeRecords) {
  auto app = make_fake_shell();
  // The first record has to be there before the reader starts. Without a file, a load gives the
  // defaults, which would be counted as torn.
  ASSERT_TRUE(write_config(app, record("u", "k", [](Config& c) { c.device_id = "w0"; })).ok());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      Config c = load_config(app);
      // A torn text does not parse, so load_config would answer with the defaults. Their empty
      // device_id lacks the leading "w", which is how a torn read shows up here.
      if (c.device_id.rfind("w", 0) != 0 || c.engine_url != "u") ++torn;
      ++reads;
    }
  });
  // The length of device_id runs from 1 to 97 characters and starts over, so a record is often
  // followed by a shorter one.
  for (int i = 1; i <= 400; ++i) {
    // Records of different lengths, so a torn read could not pass for a whole one.
    Config c = record("u", "k", [&](Config& c) { c.device_id = "w" + std::string(i % 97, 'x'); });
    ASSERT_TRUE(write_config(app, c).ok());
  }
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();
  // Without a single read, a count of zero torn ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(ConfigFileDeathTest, UnresolvableFolderStopsTheProgram) {
  // In this style the child process starts the test program anew instead of going on from a fork,
  // which matters in a program whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, which has to end with code 101 and print the text to its
  // error stream. The fake shell is made inside it, so it belongs to the child as well.
  EXPECT_EXIT(
      {
        auto app = make_fake_shell();
        app->config_dir_resolves = false;
        load_config(app);
      },
      ::testing::ExitedWithCode(101), "no config dir");
}

}  // namespace
}  // namespace tavrine
