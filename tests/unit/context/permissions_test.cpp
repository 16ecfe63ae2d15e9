/*
 * Follows permissions from the catalogue to the answer a page gets. build_permission_catalogue
 * yields modules with allow and deny entries and a default set, resolve_grant expands grants into
 * tables keyed by command_key, and decide_access turns a key, a window, a webview and an origin
 * into a route. Tests of the application's own table share one static copy through permissions(),
 * which they only read. Tests of other grants build their own catalogue and resolve it themselves,
 * so they can add modules without touching the shared table. The last tests cover LabelPattern,
 * whose syntax the window and webview lists of a grant use.
 */
#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tavrine {
namespace {

// The order here is not the order of the resolved records, which hold the labels sorted. A
// comparison with a record therefore needs a list of its own.
const std::vector<std::string> kWindows = {"main", "hud", "settings", "mic"};

// The table is built at the first call and the same object is returned afterwards. Pointers into
// it stay valid between calls, which the comparison of record addresses in DecideAccess needs.
const PagePermissions& permissions() {
  static const PagePermissions p = [] {
    auto built = build_page_permissions();
    // An ASSERT macro returns without a value, so it cannot stand in a lambda that returns the
    // table.
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }();
  return p;
}

// The commands of a module, read back from its "allow-" permissions.
std::vector<std::string> commands_of(const ModuleManifest& m) {
  // Repeats are kept. The size test compares this list with a set made from it, and a command
  // listed twice would go unseen if it were dropped here.
  std::vector<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    if (id.starts_with("allow-"))
      out.insert(out.end(), p.commands_allowed.begin(), p.commands_allowed.end());
  }
  return out;
}

// --- the catalogue ------------------------------------------------------------

TEST(PermissionCatalogue, HasTheShellsModulesAndSizes) {
  // A row holds a module, the number of its commands and the number of entries in its default set.
  // "core" has no commands, yet its set has 9 entries, because they name the sets of other
  // modules.
  const struct {
    const char* module;
    size_t commands;
    size_t defaults;
  } expected[] = {
      // clang-format off
      {"core", 0, 9},         {"core:app", 15, 8},     {"core:event", 4, 4},
      {"core:image", 5, 5},   {"core:menu", 22, 22},   {"core:path", 8, 8},
      {"core:resources", 1, 1}, {"core:tray", 12, 12}, {"core:webview", 18, 4},
      {"core:window", 78, 28}, {"global-shortcut", 5, 0}, {"process", 2, 2},
      {"updater", 4, 4},
  };
  // clang-format on
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // There are 13 rows with different names. With the size fixed at 13 and every row found below,
  // no further module can be present.
  ASSERT_EQ(catalogue.modules.size(), 13u);
  size_t commands = 0, permission_count = 0, sets = 0;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.module);
    auto it = catalogue.modules.find(e.module);
    // The test must stop here on a missing module, since the end iterator cannot be dereferenced
    // on the next line.
    ASSERT_NE(it, catalogue.modules.end());
    const ModuleManifest& m = it->second;
    std::vector<std::string> names = commands_of(m);
    EXPECT_EQ(names.size(), e.commands);
    // The list and the set made from it have the same size only if no command is repeated.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), e.commands);
    // A command has an allow entry and a deny entry, so core:window with 78 commands must have 156
    // permissions.
    EXPECT_EQ(m.permissions.size(), 2 * e.commands);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.permissions.size(), e.defaults);
    commands += names.size();
    permission_count += m.permissions.size();
    sets += 1;
  }
  // The totals are summed from what the catalogue holds, not from the rows: 174 commands, twice as
  // many permissions, and one default set for each of the 13 modules.
  EXPECT_EQ(commands, 174u);
  EXPECT_EQ(permission_count, 348u);
  EXPECT_EQ(sets, 13u);
}

// Works from the command back to its two identifiers. The allow entry must list the command as
// allowed and nothing as denied, and the deny entry the reverse, so a mix-up of the two lists
// fails even when both entries exist.
TEST(PermissionCatalogue, EveryCommandHasOneAllowAndOneDeny) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  for (const auto& [module, m] : catalogue.modules) {
    for (const std::string& command : commands_of(m)) {
      SCOPED_TRACE(module + " " + command);
      std::string hyphenated = command;
      // Commands are spelled with underscores and permission identifiers with hyphens:
      // set_ignore_cursor_events becomes allow-set-ignore-cursor-events.
      for (char& c : hyphenated) c = (c == '_') ? '-' : c;
      auto allow = m.permissions.find("allow-" + hyphenated);
      auto deny = m.permissions.find("deny-" + hyphenated);
      ASSERT_NE(allow, m.permissions.end());
      ASSERT_NE(deny, m.permissions.end());
      // The identifier is stored twice, as the map key and inside the entry, and the two must
      // agree.
      EXPECT_EQ(allow->second.identifier, allow->first);
      EXPECT_EQ(allow->second.commands_allowed, std::vector<std::string>{command});
      EXPECT_TRUE(allow->second.commands_denied.empty());
      EXPECT_TRUE(deny->second.commands_allowed.empty());
      EXPECT_EQ(deny->second.commands_denied, std::vector<std::string>{command});
    }
  }
  // The loop takes its commands from the catalogue under test and would pass without checking
  // anything if that list were empty. These two fixed names do not depend on it.
  const auto& window = catalogue.modules.at("core:window");
  EXPECT_TRUE(window.permissions.contains("allow-set-ignore-cursor-events"));
  EXPECT_TRUE(window.permissions.contains("deny-set-ignore-cursor-events"));
}

TEST(PermissionCatalogue, DefaultSetsNameTheirMembers) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // Vectors are compared element by element, so the order of the members is part of the
  // expectation. The members are full names of other sets, which resolve_grant has to follow.
  EXPECT_EQ(catalogue.modules.at("core").default_set.permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  // allow-exit belongs to the default set of the module, but kGrantedKeys has no
  // plugin:process|exit. Granting process:default to the application's pages would therefore break
  // the tests of the table.
  EXPECT_EQ(catalogue.modules.at("process").default_set.permissions,
            (std::vector<std::string>{"allow-exit", "allow-restart"}));
  // Every member of a module's own default set is one of its permissions.
  for (const auto& [module, m] : catalogue.modules) {
    // Members of the core set are sets of other modules, such as core:path:default, and cannot be
    // found among core's own permissions.
    if (module == "core") continue;
    for (const std::string& member : m.default_set.permissions) {
      EXPECT_TRUE(m.permissions.contains(member)) << module << " " << member;
    }
  }
}

// A key is "plugin:", the module without a leading "core:", a bar and the command as spelled.
// Hyphens in the module and underscores in the command stay. The lookups compare these keys
// exactly, so a change of the format must reach every table of keys in this test.
TEST(CommandKey, DropsTheCorePrefixOnly) {
  EXPECT_EQ(command_key("core:window", "show"), "plugin:window|show");
  EXPECT_EQ(command_key("process", "restart"), "plugin:process|restart");
  EXPECT_EQ(command_key("global-shortcut", "register"), "plugin:global-shortcut|register");
}

// --- the resolved table ---------------------------------------------------------

const std::vector<std::string> kGrantedKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|set_ignore_cursor_events",
    "plugin:window|set_position",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

TEST(PagePermissions, GrantExpandsToExactlyTheTable) {
  // Together with the 71 refused commands counted further down, these 103 make up the 174 commands
  // of the catalogue.
  ASSERT_EQ(kGrantedKeys.size(), 103u);
  const PagePermissions& p = permissions();
  std::vector<std::string> keys;
  for (const auto& [key, records] : p.allowed) keys.push_back(key);
  EXPECT_EQ(keys, kGrantedKeys);  // same keys, same (ascending) order

  // The labels in the order in which the records hold them. The vectors are compared in order, so
  // kWindows would not do.
  const std::vector<std::string> windows = {"hud", "main", "mic", "settings"};
  for (const auto& [key, records] : p.allowed) {
    SCOPED_TRACE(key);
    // Stops before records[0] is read from an empty list. A second record for a key would fail as
    // well.
    ASSERT_EQ(records.size(), 1u);
    const GrantRecord& r = records[0];
    // A record without a remote address applies to embedded pages. The cases below refuse the same
    // keys to a remote page.
    EXPECT_FALSE(r.context.remote_url.has_value());
    std::vector<std::string> texts;
    for (const LabelPattern& w : r.windows) texts.push_back(w.text());
    EXPECT_EQ(texts, windows);
    // With no webview patterns, a record is matched through its window labels.
    EXPECT_TRUE(r.webviews.empty());
    EXPECT_FALSE(r.scope.has_value());
  }
  // No denials exist in this table, so a refusal of a catalogue command from one of the four
  // windows comes from a missing key.
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_TRUE(p.global_scopes.empty());
  // load_config has no key in the table, and the cases below still expect it to be routed as an
  // application command from an embedded page.
  EXPECT_FALSE(p.check_app_commands);
}

// Asks for every catalogue command from each of the four windows, 174 times 4 or 696 decisions.
// The expected route comes from the written list kGrantedKeys and not from p.allowed, so the
// decision is not measured against the table it reads.
TEST(PagePermissions, EveryOtherCatalogueCommandIsRefusedEverywhere) {
  const PagePermissions& p = permissions();
  const std::set<std::string> granted(kGrantedKeys.begin(), kGrantedKeys.end());
  std::set<std::string> refused;
  for (const auto& [module, m] : p.catalogue.modules) {
    for (const std::string& command : commands_of(m)) {
      std::string key = command_key(module, command);
      // Inserted once per command, outside the window loop. Two commands that shared a key would
      // make the set smaller than the expected count.
      if (!granted.contains(key)) refused.insert(key);
      for (const std::string& w : kWindows) {
        auto d = decide_access(p, key, w, w, PageOrigin::embedded());
        EXPECT_EQ(d.route, granted.contains(key) ? AccessDecision::Route::ShellOperation
                                                 : AccessDecision::Route::Refused)
            << key << " from " << w;
      }
    }
  }
  // 7 app, 14 webview, 44 window, 5 global-shortcut, process exit.
  EXPECT_EQ(refused.size(), 71u);
  // The count would stay at 71 if kGrantedKeys traded one of its commands for another. These names
  // must stay outside the list whatever the count says.
  for (const char* named :
       {"plugin:app|app_show", "plugin:app|app_hide", "plugin:webview|create_webview",
        "plugin:window|close", "plugin:window|destroy", "plugin:window|create",
        "plugin:window|set_size", "plugin:window|set_always_on_top", "plugin:window|minimize",
        "plugin:window|maximize", "plugin:window|center", "plugin:window|set_title",
        "plugin:process|exit"}) {
    EXPECT_TRUE(refused.contains(named)) << named;
  }
}

// --- the access decision --------------------------------------------------------

TEST(DecideAccess, EdgeCases) {
  using Route = AccessDecision::Route;
  const std::vector<std::string> all = kWindows;
  // One row stands for several decisions, one for each label in windows, and all of them must take
  // the same route.
  const struct {
    const char* command;
    std::vector<std::string> windows;
    bool local;
    Route route;
  } cases[] = {
      {"plugin:process|restart", all, true, Route::ShellOperation},
      {"plugin:process|exit", all, true, Route::Refused},
      {"plugin:app|version", {"settings"}, true, Route::ShellOperation},
      {"plugin:window|start_dragging", {"mic"}, true, Route::ShellOperation},
      {"plugin:window|set_ignore_cursor_events", {"hud"}, true, Route::ShellOperation},
      {"plugin:event|listen", all, true, Route::ShellOperation},
      {"plugin:event|emit", {"main"}, true, Route::ShellOperation},
      {"plugin:window|close", all, true, Route::Refused},
      {"plugin:window|set_size", all, true, Route::Refused},
      {"plugin:window|create", all, true, Route::Refused},
      {"plugin:global-shortcut|register", all, true, Route::Refused},
      {"plugin:global-shortcut|unregister_all", all, true, Route::Refused},
      {"plugin:app|app_hide", all, true, Route::Refused},
      {"plugin:webview|create_webview", all, true, Route::Refused},
      // Keys compare exactly.
      {"plugin:window|show", all, true, Route::ShellOperation},
      {"plugin:window|Show", all, true, Route::Refused},
      {"plugin:core:window|show", all, true, Route::Refused},
      {"plugin:window|show ", all, true, Route::Refused},
      {"plugin:", all, true, Route::Refused},
      // The application's commands are not looked up.
      {"load_config", all, true, Route::AppCommand},
      {"plugin_load_config", all, true, Route::AppCommand},
      // A window outside the four.
      {"plugin:event|listen", {"other", "", "Hud", "hud "}, true, Route::Refused},
      {"load_config", {"other"}, true, Route::AppCommand},
      // A page not served from the embedded assets.
      {"plugin:event|listen", all, false, Route::Refused},
      {"plugin:process|restart", all, false, Route::Refused},
      {"load_config", all, false, Route::Refused},
  };
  const PagePermissions& p = permissions();
  for (const auto& c : cases) {
    for (const std::string& w : c.windows) {
      // The quotes keep the empty label and the one with a trailing blank readable in a failure
      // message.
      SCOPED_TRACE(std::string(c.command) + " from '" + w + "'" + (c.local ? "" : " (remote)"));
      PageOrigin origin =
          c.local ? PageOrigin::embedded() : PageOrigin::remote("https://evil.example/index.html");
      // The label serves as both window and webview. These records have no webview patterns, so
      // the window label decides.
      AccessDecision d = decide_access(p, c.command, w, w, origin);
      EXPECT_EQ(d.route, c.route);
      // Branches on the expected route, so the fields are checked against what the case demands
      // even when the actual route differs.
      switch (c.route) {
        case Route::Refused:
          // The command is quoted as it was given, without trimming or lowering: for
          // "plugin:window|show " the text has two blanks before "not".
          EXPECT_EQ(d.error, "Command " + std::string(c.command) + " not allowed by ACL");
          EXPECT_TRUE(d.records.empty());
          break;
        case Route::ShellOperation:
          ASSERT_EQ(d.records.size(), 1u);
          // Addresses are compared, not contents: a decision points at the records in the table
          // and must not outlive it.
          EXPECT_EQ(d.records[0], &p.allowed.find(c.command)->second[0]);
          break;
        case Route::AppCommand:
          EXPECT_TRUE(d.records.empty());
          EXPECT_TRUE(d.error.empty());
          break;
      }
    }
  }
  // The loop assembles its expected text from parts. Here one is written out whole.
  EXPECT_EQ(
      decide_access(p, "plugin:process|exit", "settings", "settings", PageOrigin::embedded()).error,
      "Command plugin:process|exit not allowed by ACL");
}

// Grants other than ours: denials, webview patterns, remote contexts, wildcards.
TEST(DecideAccess, FollowsRecordsOfOtherGrants) {
  using Route = AccessDecision::Route;
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // The grants overlap on purpose. "*" allows show everywhere and the second grant denies it to
  // settings. Close is given through a webview pattern with no window at all, center to one window
  // of a remote page, and set_title to labels that start with h or m.
  const std::vector<Grant> grants = {
      {.permissions = {"core:event:default", "core:window:allow-show"}, .windows = {"*"}},
      {.permissions = {"core:window:deny-show"}, .windows = {"settings"}},
      {.permissions = {"core:window:allow-close"}, .windows = {}, .webviews = {"side-?"}},
      {.permissions = {"core:window:allow-center"},
       .windows = {"main"},
       .remote_url = "https://app.example/*"},
      {.permissions = {"core:window:allow-set-title"}, .windows = {"[hm]*"}},
  };
  auto resolved = resolve_grant(catalogue, grants);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  // Just the two lookup tables are copied and the other members keep their initial values. The
  // routes below need nothing more, not even the catalogue.
  PagePermissions p;
  p.allowed = resolved->allowed;
  p.denied = resolved->denied;
  // The denial is filed under the same key as the allowance, and a decision has to consult both
  // tables.
  EXPECT_TRUE(p.denied.contains("plugin:window|show"));

  const auto local = PageOrigin::embedded();
  const auto remote = PageOrigin::remote("https://app.example/page");
  // Its host differs from that in the remote grant, so the pattern must not match.
  const auto stranger = PageOrigin::remote("https://other.example/page");
  const struct {
    const char* command;
    const char* window;
    // Differs from the window where the webview pattern is tested. Against "side-?", side-1
    // matches and side-10 has one character too many.
    const char* webview;
    PageOrigin origin;
    // A remote record does not serve embedded pages either: center is refused to the local page.
    // An application command is refused to a remote page even when its address fits a grant.
    Route route;
  } cases[] = {
      {"plugin:window|show", "hud", "hud", local, Route::ShellOperation},
      {"plugin:window|show", "anything", "x", local, Route::ShellOperation},
      {"plugin:window|show", "settings", "settings", local, Route::Refused},  // denial wins
      {"plugin:event|emit_to", "settings", "settings", local, Route::ShellOperation},
      {"plugin:window|close", "main", "side-1", local, Route::ShellOperation},
      {"plugin:window|close", "main", "side-10", local, Route::Refused},
      {"plugin:window|center", "main", "main", remote, Route::ShellOperation},
      {"plugin:window|center", "main", "main", stranger, Route::Refused},
      {"plugin:window|center", "main", "main", local, Route::Refused},
      {"plugin:window|set_title", "hud", "hud", local, Route::ShellOperation},
      {"plugin:window|set_title", "mic", "mic", local, Route::ShellOperation},
      {"plugin:window|set_title", "settings", "settings", local, Route::Refused},
      {"load_config", "hud", "hud", remote, Route::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + "/" + c.webview);
    EXPECT_EQ(decide_access(p, c.command, c.window, c.webview, c.origin).route, c.route);
  }
}

TEST(ResolveGrant, RefusesBrokenGrants) {
  // Not const, because two modules are added to this copy.
  PermissionCatalogue catalogue = build_permission_catalogue();
  // A set that reaches itself through another set.
  catalogue.modules["loop-a"].default_set = {"default", {"loop-b:default"}};
  // The walk goes from loop-a to loop-b and back to loop-a. The error names loop-a:default, the
  // set at which the circle closes.
  catalogue.modules["loop-b"].default_set = {"default", {"loop-a:default"}};
  // The last colon separates module and permission: core:window:allow-fly is looked up as
  // allow-fly in core:window, and allow-show, having no colon, leaves the module name empty.
  // Pattern errors say which of the two lists the pattern came from, and one bad label refuses the
  // grant although "main" beside it is good.
  const struct {
    Grant grant;
    const char* error;
  } cases[] = {
      {{.permissions = {"nope:default"}, .windows = {"main"}}, "unknown permission module `nope`"},
      {{.permissions = {"core:window:allow-fly"}, .windows = {"main"}},
       "unknown permission `core:window:allow-fly`"},
      {{.permissions = {"allow-show"}, .windows = {"main"}}, "unknown permission module ``"},
      {{.permissions = {"loop-a:default"}, .windows = {"main"}},
       "permission set `loop-a:default` contains itself"},
      {{.permissions = {"core:default"}, .windows = {"main", "hud[0-9"}},
       "window pattern: invalid pattern `hud[0-9`: unclosed character class"},
      {{.permissions = {"core:default"}, .windows = {"main"}, .webviews = {"[z-a]"}},
       "webview pattern: invalid pattern `[z-a]`: invalid range z-a in character class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = resolve_grant(catalogue, {c.grant});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The same set reached twice is not a cycle.
  auto twice = resolve_grant(
      catalogue, {{.permissions = {"core:default", "core:event:default"}, .windows = {"main"}}});
  ASSERT_TRUE(twice.ok()) << twice.error();
  // core:default already contains core:event:default, and the grant names it again. Both paths
  // lead to the same key, which must end up with one record and not two.
  EXPECT_EQ(twice->allowed.at("plugin:event|listen").size(), 1u);
}

// A pattern must cover the whole label, and case counts. A star takes any run of characters, even
// an empty one, and a question mark takes exactly one. Within brackets both are plain characters,
// a leading ! or ^ negates, a ] in first place is a member, and so is a hyphen in last place. The
// long run of a's has no b, so its case can only fail, after the stars have had many ways to
// divide it.
TEST(LabelPattern, MatchesWildcards) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      // clang-format off
      {"hud", "hud", true},         {"hud", "Hud", false},        {"hud", "hud2", false},
      {"hud", "hu", false},         {"", "", true},               {"", "a", false},
      {"*", "", true},              {"*", "settings", true},      {"**", "x", true},
      {"h?d", "hud", true},         {"h?d", "hd", false},         {"h?d", "huud", false},
      {"set*", "settings", true},   {"*ings", "settings", true},  {"*ings", "ings", true},
      {"s*t*s", "settings", true},  {"s*t*s", "setting", false},  {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc!", false},   {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"[hm]*", "hud", true},       {"[hm]*", "mic", true},       {"[hm]*", "settings", false},
      {"[!hm]*", "settings", true}, {"[!hm]*", "hud", false},     {"[^hm]", "s", true},
      {"[a-c]x", "bx", true},       {"[a-c]x", "dx", false},      {"[a-]", "-", true},
      {"[]]", "]", true},           {"[!]]", "]", false},         {"[!]]", "a", true},
      {"[*?]", "*", true},          {"[*?]", "a", false},         {"[0-9][0-9]", "42", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    auto p = LabelPattern::parse(c.pattern);
    // Stops before a failed result is dereferenced.
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->matches(c.label), c.matches);
  }
}

// "[]" and "[!]" look closed but are not: a ] in first place is a member of the class, so another
// one has to follow, as in "[]]". "[a-" ends in the middle of a range and is reported with the
// same text.
TEST(LabelPattern, RejectsUnclosedClasses) {
  for (const char* bad : {"[", "[abc", "hud[", "[!", "[]", "[!]", "[a-"}) {
    SCOPED_TRACE(bad);
    auto p = LabelPattern::parse(bad);
    ASSERT_FALSE(p.ok());
    // The message quotes the whole pattern, "hud[" included, not just the part from the bracket
    // on.
    EXPECT_EQ(p.error(), "invalid pattern `" + std::string(bad) + "`: unclosed character class");
  }
}

}  // namespace
}  // namespace tavrine
