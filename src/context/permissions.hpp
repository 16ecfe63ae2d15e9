#pragma once
// Which of the shell's own operations the pages may call. The catalogue is
// the shell's vocabulary; the grant is ours; the allowed table is the grant
// expanded through the catalogue, one key per shell command.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tavrine {

// A window-label (or webview-label, or URL) wildcard pattern: '*' any run,
// '?' one character, "[a-z]" / "[!a-z]" one character of (not of) a class.
class LabelPattern {
 public:
  static Result<LabelPattern> parse(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) {
    return a.text_ == b.text_;
  }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive
    bool matches_one(char c) const;
  };

  std::string text_;
  std::vector<Token> tokens_;
};

// --- the catalogue --------------------------------------------------------------

struct Permission {
  std::string identifier;  // "allow-show", "deny-show"
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;                // "default"
  std::vector<std::string> permissions;  // "allow-emit", or "core:event:default" across modules
};

struct ModuleManifest {
  PermissionSet default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

struct PermissionCatalogue {
  std::map<std::string, ModuleManifest, std::less<>> modules;  // "core:window" -> manifest
};

// The shell's modules with their commands and default sets.
PermissionCatalogue build_permission_catalogue();

// "plugin:" + module without a leading "core:" + "|" + command.
std::string command_key(std::string_view module, std::string_view command);

// --- the grant and its table ----------------------------------------------------

struct GrantContext {
  std::optional<LabelPattern> remote_url;  // none: pages served from the embedded assets only

  friend bool operator==(const GrantContext&, const GrantContext&) = default;
};

struct GrantRecord {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope;

  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// What the application asks for, before expansion.
struct Grant {
  std::vector<std::string> permissions = {};  // "core:default", "core:window:allow-show", ...
  std::vector<std::string> windows = {};      // label patterns, unparsed
  std::vector<std::string> webviews = {};
  std::optional<std::string> remote_url = {};  // none: local pages only
};

// The one grant of this application: all four windows, local pages.
Grant application_grant();

using CommandTable = std::map<std::string, std::vector<GrantRecord>, std::less<>>;

struct ResolvedGrant {
  CommandTable allowed;
  CommandTable denied;
};

// Expands sets to permissions and permissions to command keys. Fails on an
// unknown module, permission or set, a set that contains itself, or a label
// pattern that does not parse.
Result<ResolvedGrant> resolve_grant(const PermissionCatalogue& catalogue,
                                    const std::vector<Grant>& grants);

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PagePermissions {
  PermissionCatalogue catalogue;
  CommandTable allowed;
  CommandTable denied;
  std::map<uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;
  bool check_app_commands = false;  // the application ships no permission manifest of its own
};

Result<PagePermissions> build_page_permissions();

// --- the access decision --------------------------------------------------------

struct PageOrigin {
  bool local = true;     // served from the embedded assets
  std::string_view url;  // the page's address, for a remote page

  static PageOrigin embedded() { return {}; }
  static PageOrigin remote(std::string_view url) { return {false, url}; }
};

struct AccessDecision {
  enum class Route { ShellOperation, AppCommand, Refused };
  Route route = Route::Refused;
  std::vector<const GrantRecord*> records;  // the matching records; point into the permissions
  std::string error;                        // for Refused
};

// Decides one page call: command name, the calling page's window and webview
// labels and its origin.
AccessDecision decide_access(const PagePermissions& permissions, std::string_view command,
                             std::string_view window_label, std::string_view webview_label,
                             PageOrigin origin);

}  // namespace tavrine
