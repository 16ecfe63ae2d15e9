/*
 * Decides whether a page in a given window may run a given command. A fixed catalogue lists each
 * module's commands and default set; the application's grant names permissions from it, and
 * resolving the grant expands those names into two tables, allowed and denied, keyed by full
 * command name. Each table entry carries the window, webview and origin conditions under which it
 * applies. The access decision then only looks up the command and tests those conditions, with
 * denials consulted first. The tables must therefore be built before the first decision, and both
 * sides must spell command keys alike.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <set>
#include <span>

namespace tavrine {

// --- label patterns ---------------------------------------------------------------

Result<LabelPattern> LabelPattern::parse(std::string_view text) {
  // Each token stands for one character of the label, except AnyRun, which stands for any number
  // including none. The original text is kept for the error messages below.
  LabelPattern p;
  p.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    Token t;
    if (c == '*') {
      // A run of stars is one star.
      if (!p.tokens_.empty() && p.tokens_.back().kind == Token::Kind::AnyRun) continue;
      t.kind = Token::Kind::AnyRun;
    } else if (c == '?') {
      t.kind = Token::Kind::AnyOne;
    } else if (c == '[') {
      t.kind = Token::Kind::Class;
      // `i` stays on the '[' while `j` walks the members; a leading '!' or '^' inverts the class
      // and is not a member.
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        t.negated = true;
        ++j;
      }
      // A ']' right after the opening bracket is a member, not the end.
      size_t first = j;
      // In "[]a]" the first ']' is at `first`, so it is taken as a member and the class holds ']'
      // and 'a'.
      while (j < text.size() && (text[j] != ']' || j == first)) {
        char lo = text[j];
        char hi = lo;
        // A '-' forms a range only with a member on both sides. "[a-c]" gives the range a to c,
        // while "[a-]" gives the two single members 'a' and '-'.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          hi = text[j + 2];
          // Bytes are compared unsigned, here and when matching, so that values above 127 order
          // the same whether or not char is signed.
          if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo)) {
            return make_error("invalid pattern `" + p.text_ + "`: invalid range " + lo + "-" + hi +
                              " in character class");
          }
          j += 2;
        }
        // A single member is stored as a range whose ends are equal, so matching needs just one
        // test.
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (j >= text.size()) {
        return make_error("invalid pattern `" + p.text_ + "`: unclosed character class");
      }
      // `i` is left on the closing ']' and the loop's own increment steps past it.
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.literal = c;
    }
    p.tokens_.push_back(std::move(t));
  }
  return p;
}

bool LabelPattern::Token::matches_one(char c) const {
  switch (kind) {
    case Kind::Literal:
      return c == literal;
    case Kind::AnyOne:
      return true;
    case Kind::Class: {
      auto u = static_cast<unsigned char>(c);
      // An empty range list cannot occur here: an unclosed class is an error, and a ']' in first
      // place counts as a member.
      bool in = std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
        return u >= static_cast<unsigned char>(r.first) &&
               u <= static_cast<unsigned char>(r.second);
      });
      return in != negated;
    }
    case Kind::AnyRun:
      // A star has no single-character test; `matches` handles it before it would call this.
      return false;
  }
  return false;
}

bool LabelPattern::matches(std::string_view label) const {
  // Greedy with one backtrack point: every token but '*' takes exactly one character.
  size_t t = 0;
  // `s` is the position in the label and `t` the next token. For "*ab" against "aab", the star
  // first takes nothing, 'a' matches, then 'b' meets the second 'a' and fails; the star takes one
  // character and "ab" matches the rest.
  size_t s = 0;
  std::optional<size_t> star_token;
  size_t star_text = 0;
  while (s < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      // The star starts out empty. A later star replaces an earlier one as the place to return to,
      // which is enough because the earlier part has already matched as far left as it can.
      star_token = t++;
      star_text = s;
    } else if (t < tokens_.size() && tokens_[t].matches_one(label[s])) {
      ++t;
      ++s;
    } else if (star_token) {
      t = *star_token + 1;
      // On each retry the star swallows one more character and matching resumes just after it, so
      // `star_text` only grows and the loop ends.
      s = ++star_text;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  // The whole label has to be covered: leftover tokens other than stars mean no match. An empty
  // pattern matches just the empty label.
  return t == tokens_.size();
}

// --- the catalogue ----------------------------------------------------------------

namespace {

using Names = std::span<const std::string_view>;

// The spans point at the constant arrays below. Every name in `defaults` must also be in
// `commands`, since permissions are created from `commands` alone and a default without one makes
// resolving the grant fail as an unknown permission.
struct ModuleEntry {
  std::string_view id;
  Names commands;
  Names defaults;  // commands whose "allow-" permission is in the default set
};

constexpr std::string_view kAppCommands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "clear_data_store",
                                             "default_window_icon",
                                             "identifier",
                                             "list_data_stores",
                                             "name",
                                             "register_listener",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "supports_multiple_windows",
                                             "toolkit_version",
                                             "version"};
// Hiding, showing, theming and the data-store commands are left out, so the default set does not
// grant them; a grant must name them one by one.
constexpr std::string_view kAppDefaults[] = {
    "bundle_type",       "identifier",      "name",
    "register_listener", "remove_listener", "supports_multiple_windows",
    "toolkit_version",   "version"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::string_view kMenuCommands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};

constexpr std::string_view kResourcesCommands[] = {"close"};

constexpr std::string_view kTrayCommands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};

constexpr std::string_view kWebviewCommands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
// Creating, closing, moving and resizing webviews stay outside the default set.
constexpr std::string_view kWebviewDefaults[] = {"get_all_webviews", "internal_toggle_devtools",
                                                 "webview_position", "webview_size"};

// These names are repeated at the head of `kWindowCommands`; one added here has to be added there
// too.
constexpr std::string_view kWindowDefaults[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
constexpr std::string_view kWindowCommands[] = {
    // the default queries
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
    "title",
    // the operations
    "center", "close", "create", "destroy", "hide", "maximize", "minimize",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
    "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
    "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"};

// This module has an empty default set, so "global-shortcut:default" resolves without error but
// allows nothing.
constexpr std::string_view kGlobalShortcutCommands[] = {"is_registered", "register", "register_all",
                                                        "unregister", "unregister_all"};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install",
                                                 "install"};

// A module listed with the same array twice has all its commands in its default set. "core" is
// missing here because it has no commands of its own; it is added separately when the catalogue is
// built.
constexpr ModuleEntry kModules[] = {
    {"core:app", kAppCommands, kAppDefaults},
    {"core:event", kEventCommands, kEventCommands},
    {"core:image", kImageCommands, kImageCommands},
    {"core:menu", kMenuCommands, kMenuCommands},
    {"core:path", kPathCommands, kPathCommands},
    {"core:resources", kResourcesCommands, kResourcesCommands},
    {"core:tray", kTrayCommands, kTrayCommands},
    {"core:webview", kWebviewCommands, kWebviewDefaults},
    {"core:window", kWindowCommands, kWindowDefaults},
    {"global-shortcut", kGlobalShortcutCommands, {}},
    {"process", kProcessCommands, kProcessCommands},
    {"updater", kUpdaterCommands, kUpdaterCommands},
};

// The sets the module "core" gathers, in this order.
constexpr std::string_view kCoreDefaultSet[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

std::string permission_name(std::string_view prefix, std::string_view command) {
  // Command names use underscores and permission names hyphens: "allow-" with
  // "set_ignore_cursor_events" gives "allow-set-ignore-cursor-events", the spelling the grant
  // uses.
  std::string out(prefix);
  for (char c : command) out += (c == '_') ? '-' : c;
  return out;
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  // "core" holds no permissions, just a default set that names other modules' default sets. Those
  // names carry their module, so they resolve outside "core".
  ModuleManifest& core = catalogue.modules["core"];
  core.default_set.identifier = "default";
  core.default_set.permissions.assign(std::begin(kCoreDefaultSet), std::end(kCoreDefaultSet));

  for (const ModuleEntry& entry : kModules) {
    ModuleManifest& m = catalogue.modules[std::string(entry.id)];
    m.default_set.identifier = "default";
    for (std::string_view command : entry.commands) {
      // Each command yields a pair, one permission that allows it and one that denies it, so a
      // grant can take back a command that a default set brings in.
      Permission allow{permission_name("allow-", command), {std::string(command)}, {}};
      Permission deny{permission_name("deny-", command), {}, {std::string(command)}};
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    // Default sets hold "allow-" names alone; denying is possible just by naming a "deny-"
    // permission in a grant.
    for (std::string_view command : entry.defaults) {
      m.default_set.permissions.push_back(permission_name("allow-", command));
    }
  }
  return catalogue;
}

std::string command_key(std::string_view module, std::string_view command) {
  // "core:window" with "set_focus" becomes "plugin:window|set_focus", and "updater" with "check"
  // becomes "plugin:updater|check". Since the "core:" prefix is dropped, a module "x" beside a
  // "core:x" would share its keys.
  if (module.starts_with("core:")) module.remove_prefix(5);
  std::string key = "plugin:";
  key += module;
  key += '|';
  key += command;
  return key;
}

// --- the grant --------------------------------------------------------------------

Grant application_grant() {
  // The default window set contains no show, hide, focus or move command, so these are named
  // singly. Restarting is allowed but exiting is not, because "process:default" would bring both.
  // With no webview patterns and no remote URL, the grant applies by window label and to local
  // pages only.
  return Grant{
      .permissions = {"core:default", "core:window:allow-hide", "core:window:allow-set-focus",
                      "core:window:allow-set-ignore-cursor-events",
                      "core:window:allow-set-position", "core:window:allow-show",
                      "core:window:allow-start-dragging", "updater:default",
                      "process:allow-restart"},
      .windows = {"hud", "main", "mic", "settings"},
      .webviews = {},
      .remote_url = std::nullopt,
  };
}

namespace {

// Expands permission names recursively into the two tables, for one grant. It holds references, so
// the catalogue, the tables and the record must outlive it, and the record must be complete first
// because each table entry gets a copy.
class Expander {
 public:
  Expander(const PermissionCatalogue& catalogue, ResolvedGrant& out, const GrantRecord& record)
      : catalogue_(catalogue), out_(out), record_(record) {}

  // `id` is "module:name"; a bare "name" belongs to `within`.
  Result<void> expand(std::string_view id, std::string_view within) {
    std::string_view module = within;
    std::string_view name = id;
    // The split is at the last colon because module names can contain one:
    // "core:window:allow-show" gives module "core:window" and name "allow-show".
    if (auto colon = id.rfind(':'); colon != std::string_view::npos) {
      module = id.substr(0, colon);
      name = id.substr(colon + 1);
    }
    auto m = catalogue_.modules.find(module);
    if (m == catalogue_.modules.end()) {
      return make_error("unknown permission module `" + std::string(module) + "`");
    }
    const std::string qualified = std::string(module) + ":" + std::string(name);
    if (name == m->second.default_set.identifier) {
      // `open_sets_` holds the sets on the current path of the recursion. Meeting one again means
      // a cycle, which would otherwise recurse without end.
      if (!open_sets_.insert(qualified).second) {
        return make_error("permission set `" + qualified + "` contains itself");
      }
      for (const std::string& member : m->second.default_set.permissions) {
        // The set's own module is passed down, so a bare member such as "allow-title" is looked up
        // beside the set that lists it.
        if (auto r = expand(member, module); !r) return r;
      }
      // Closing the set lets a grant reach it twice by separate routes, for instance through
      // "core:default" and by its own name, without that counting as a cycle.
      open_sets_.erase(qualified);
      return {};
    }
    auto p = m->second.permissions.find(name);
    if (p == m->second.permissions.end()) {
      return make_error("unknown permission `" + qualified + "`");
    }
    for (const std::string& command : p->second.commands_allowed) {
      add(out_.allowed, command_key(module, command));
    }
    for (const std::string& command : p->second.commands_denied) {
      add(out_.denied, command_key(module, command));
    }
    return {};
  }

 private:
  void add(CommandTable& table, std::string key) {
    auto& records = table[std::move(key)];
    // Reaching a command twice within one grant would add an equal record again; comparing first
    // keeps the list free of repeats.
    if (std::find(records.begin(), records.end(), record_) == records.end()) {
      records.push_back(record_);
    }
  }

  const PermissionCatalogue& catalogue_;
  ResolvedGrant& out_;
  const GrantRecord& record_;
  std::set<std::string, std::less<>> open_sets_;
};

Result<std::vector<LabelPattern>> parse_patterns(const std::vector<std::string>& texts,
                                                 const char* what) {
  std::vector<LabelPattern> out;
  for (const std::string& text : texts) {
    auto p = LabelPattern::parse(text);
    // The first bad pattern fails the whole list, and `what` tells the reader which list it came
    // from.
    if (!p) return make_error(std::string(what) + ": " + p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

Result<ResolvedGrant> resolve_grant(const PermissionCatalogue& catalogue,
                                    const std::vector<Grant>& grants) {
  ResolvedGrant out;
  for (const Grant& grant : grants) {
    // One record is shared by everything the grant names, so its windows, webviews and origin
    // apply to each of its permissions alike.
    GrantRecord record;
    if (grant.remote_url) {
      auto p = LabelPattern::parse(*grant.remote_url);
      if (!p) return make_error("remote URL pattern: " + p.error());
      record.context.remote_url = std::move(*p);
    }
    auto windows = parse_patterns(grant.windows, "window pattern");
    if (!windows) return Error{windows.error()};
    record.windows = std::move(*windows);
    auto webviews = parse_patterns(grant.webviews, "webview pattern");
    if (!webviews) return Error{webviews.error()};
    record.webviews = std::move(*webviews);

    // A fresh expander for each grant starts with no open sets. Its results go into the shared
    // `out`, so several grants add up.
    Expander expander(catalogue, out, record);
    for (const std::string& id : grant.permissions) {
      // At the top level there is no enclosing module, so an identifier without a colon ends as an
      // unknown module. Any error drops the whole result rather than returning part of it.
      if (auto r = expander.expand(id, ""); !r) return Error{r.error()};
    }
  }
  return out;
}

Result<PagePermissions> build_page_permissions() {
  PagePermissions permissions;
  permissions.catalogue = build_permission_catalogue();
  auto resolved = resolve_grant(permissions.catalogue, {application_grant()});
  if (!resolved) return Error{resolved.error()};
  permissions.allowed = std::move(resolved->allowed);
  permissions.denied = std::move(resolved->denied);
  // With this off, local pages may call commands without the "plugin:" prefix without a table
  // lookup.
  permissions.check_app_commands = false;
  return permissions;
}

// --- the access decision ----------------------------------------------------------

namespace {

bool record_matches(const GrantRecord& r, std::string_view window, std::string_view webview,
                    const PageOrigin& origin) {
  // A local page matches just records without a remote URL, and a remote page just those whose URL
  // pattern fits. A missing pattern therefore means local, not anywhere.
  bool context_ok = origin.local
                        ? !r.context.remote_url
                        : (r.context.remote_url && r.context.remote_url->matches(origin.url));
  if (!context_ok) return false;
  auto any = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const LabelPattern& p) { return p.matches(label); });
  };
  // One matching label, window or webview, is enough. An empty list matches nothing, so a record
  // with both lists empty never applies.
  return any(r.windows, window) || any(r.webviews, webview);
}

std::vector<const GrantRecord*> matching(const CommandTable& table, std::string_view command,
                                         std::string_view window, std::string_view webview,
                                         const PageOrigin& origin) {
  // The pointers lead into the table's own records, so they hold only while that table stays
  // unchanged.
  std::vector<const GrantRecord*> out;
  auto it = table.find(command);
  if (it == table.end()) return out;
  for (const GrantRecord& r : it->second) {
    if (record_matches(r, window, webview, origin)) out.push_back(&r);
  }
  return out;
}

}  // namespace

AccessDecision decide_access(const PagePermissions& permissions, std::string_view command,
                             std::string_view window_label, std::string_view webview_label,
                             PageOrigin origin) {
  AccessDecision d;
  const bool shell_command = command.starts_with("plugin:");
  // This route skips the denied table as well. A remote page does not get it and needs a table
  // entry; as the keys from `command_key` start with "plugin:", the tables built here hold none
  // for such commands.
  if (!shell_command && origin.local && !permissions.check_app_commands) {
    d.route = AccessDecision::Route::AppCommand;
    return d;
  }
  const auto refuse = [&] {
    d.route = AccessDecision::Route::Refused;
    d.records.clear();
    d.error = "Command " + std::string(command) + " not allowed by ACL";
    return d;
  };
  // Denials come first, so one matching denial outweighs any number of allowing records.
  if (!matching(permissions.denied, command, window_label, webview_label, origin).empty()) {
    return refuse();
  }
  d.records = matching(permissions.allowed, command, window_label, webview_label, origin);
  // No allowing record means refusal. From window "hud" on a local page, "plugin:window|set_focus"
  // finds the grant's record and passes, while "plugin:window|close" finds none and is refused.
  if (d.records.empty()) return refuse();
  // An application command gets here when the page is remote or `check_app_commands` is on, so the
  // route still has to be told apart by prefix.
  d.route =
      shell_command ? AccessDecision::Route::ShellOperation : AccessDecision::Route::AppCommand;
  return d;
}

}  // namespace tavrine
