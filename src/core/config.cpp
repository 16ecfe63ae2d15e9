#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "base/build_settings.hpp"
#include "base/folders.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/debug_log.hpp"

namespace tavrine {

namespace {

constexpr std::array<std::string_view, kConfigMemberCount> kKeys = {
    "engine_url",   "hotkey",       "device_id",        "sounds",
    "hotkey_mode",  "tap_modifier", "beta_updates",     "last_run_version",
    "auto_update",  "streaming",    "mic_button",       "mic_button_pos"};

enum Kind { kText, kFlag, kPos };
constexpr std::array<Kind, kConfigMemberCount> kKinds = {kText, kText, kText, kFlag, kText, kText,
                                                         kFlag, kText, kFlag, kFlag, kFlag, kPos};

constexpr const char* kRecordDescription = "struct Config with 12 elements";

Error invalid_type(const Json& v, std::string_view expected) {
  return make_error("invalid type: " + describe_json_value(v) + ", expected " +
                    std::string(expected));
}

Error invalid_length(size_t n, std::string_view expected) {
  return make_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Result<void> read_i32(const Json& v, int32_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT32_MAX)) {
        return make_error("invalid value: integer `" + std::to_string(u) + "`, expected i32");
      }
      out = static_cast<int32_t>(u);
      return {};
    }
    auto i = v.get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) {
      return make_error("invalid value: integer `" + std::to_string(i) + "`, expected i32");
    }
    out = static_cast<int32_t>(i);
    return {};
  }
  return invalid_type(v, "i32");
}

Result<void> read_member(Config& c, int index, const Json& v) {
  switch (kKinds[index]) {
    case kText: {
      if (!v.is_string()) return invalid_type(v, "a string");
      std::string s = v.get<std::string>();
      switch (index) {
        case 0: c.engine_url = std::move(s); break;
        case 1: c.hotkey = std::move(s); break;
        case 2: c.device_id = std::move(s); break;
        case 4: c.hotkey_mode = std::move(s); break;
        case 5: c.tap_modifier = std::move(s); break;
        case 7: c.last_run_version = std::move(s); break;
      }
      return {};
    }
    case kFlag: {
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      bool b = v.get<bool>();
      switch (index) {
        case 3: c.sounds = b; break;
        case 6: c.beta_updates = b; break;
        case 8: c.auto_update = b; break;
        case 9: c.streaming = b; break;
        case 10: c.mic_button = b; break;
      }
      return {};
    }
    case kPos: {
      if (v.is_null()) {
        c.mic_button_pos.reset();
        return {};
      }
      if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
      for (size_t i = 0; i < v.size() && i < 2; ++i) {
        int32_t dummy;
        if (auto r = read_i32(v[i], dummy); !r) return make_error(r.error());
      }
      if (v.size() < 2) return invalid_length(v.size(), "a tuple of size 2");
      if (v.size() > 2) return invalid_length(v.size(), "fewer elements in array");
      int32_t x = 0, y = 0;
      (void)read_i32(v[0], x);
      (void)read_i32(v[1], y);
      c.mic_button_pos = std::make_pair(x, y);
      return {};
    }
  }
  return {};
}

// A record with every member at its absent-key value; the required two are filled by the reader.
Config absent_values() {
  Config c = default_config();
  c.engine_url.clear();
  c.hotkey.clear();
  return c;
}

}  // namespace

Config default_config() {
  Config c;
  c.engine_url = build::kEngineUrl;
  c.hotkey = "F9";
  c.hotkey_mode = default_hotkey_mode();
  c.tap_modifier = default_tap_modifier();
  return c;
}

std::string default_hotkey_mode() { return "hold"; }
std::string default_tap_modifier() { return "option"; }

std::optional<int> config_field_index(std::string_view key) {
  for (int i = 0; i < kConfigMemberCount; ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

Result<Config> visit_config_array(const Json& array) {
  if (array.size() < 2) return invalid_length(array.size(), kRecordDescription);
  if (array.size() > static_cast<size_t>(kConfigMemberCount)) {
    return invalid_length(array.size(), "fewer elements in array");
  }
  Config c = absent_values();
  for (size_t i = 0; i < array.size(); ++i) {
    if (auto r = read_member(c, static_cast<int>(i), array[i]); !r) return make_error(r.error());
  }
  return c;
}

Result<Config> visit_config_value(const Json& value) {
  if (value.is_array()) return visit_config_array(value);
  if (!value.is_object()) return invalid_type(value, "struct Config");
  Config c = absent_values();
  bool seen[kConfigMemberCount] = {};
  // A parsed object keeps its keys in byte order, so that is the order they are met in.
  for (const auto& [key, v] : value.items()) {
    auto index = config_field_index(key);
    if (!index) continue;
    if (auto r = read_member(c, *index, v); !r) return make_error(r.error());
    seen[*index] = true;
  }
  if (!seen[0]) return make_error("missing field `engine_url`");
  if (!seen[1]) return make_error("missing field `hotkey`");
  return c;
}

Result<Config> parse_config_json(std::string_view text) {
  // The JSON library would skip a byte-order mark; the file format does not allow one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected value at line 1 column 1");
  }
  if (!is_utf8(text)) return make_error("invalid UTF-8");
  std::set<std::string> top_keys;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (config_field_index(k) && !top_keys.insert(k).second) duplicate = k;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
  if (!duplicate.empty()) return make_error("duplicate field `" + duplicate + "`");
  return visit_config_value(value);
}

Result<Config> config_from_value(const Json& args) {
  auto fail = [](const std::string& reason) {
    return make_error("invalid args `config` for command `save_config`: " + reason);
  };
  if (!args.is_object() || !args.contains("config")) {
    return fail("command save_config missing required key config");
  }
  auto c = visit_config_value(args.at("config"));
  if (!c) return fail(c.error());
  return c;
}

namespace {

void append_member_value(std::string& out, const Config& c, int index, bool pretty) {
  auto text = [&](const std::string& s) { append_json_quoted(out, s); };
  auto flag = [&](bool b) { out += b ? "true" : "false"; };
  switch (index) {
    case 0: text(c.engine_url); break;
    case 1: text(c.hotkey); break;
    case 2: text(c.device_id); break;
    case 3: flag(c.sounds); break;
    case 4: text(c.hotkey_mode); break;
    case 5: text(c.tap_modifier); break;
    case 6: flag(c.beta_updates); break;
    case 7: text(c.last_run_version); break;
    case 8: flag(c.auto_update); break;
    case 9: flag(c.streaming); break;
    case 10: flag(c.mic_button); break;
    case 11:
      if (!c.mic_button_pos) {
        out += "null";
      } else if (pretty) {
        out += "[\n    " + std::to_string(c.mic_button_pos->first) + ",\n    " +
               std::to_string(c.mic_button_pos->second) + "\n  ]";
      } else {
        out += "[" + std::to_string(c.mic_button_pos->first) + "," +
               std::to_string(c.mic_button_pos->second) + "]";
      }
      break;
  }
}

}  // namespace

std::string serialize_config_pretty(const Config& config) {
  std::string out = "{";
  for (int i = 0; i < kConfigMemberCount; ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    append_json_quoted(out, kKeys[i]);
    out += ": ";
    append_member_value(out, config, i, true);
  }
  out += "\n}";
  return out;
}

std::string serialize_config_compact(const Config& config) {
  std::string out = "{";
  for (int i = 0; i < kConfigMemberCount; ++i) {
    if (i) out += ",";
    append_json_quoted(out, kKeys[i]);
    out += ":";
    append_member_value(out, config, i, false);
  }
  out += "}";
  return out;
}

std::filesystem::path config_file_path(const ShellHandle& app) {
  auto dir = app->app_config_dir();
  if (!dir) fatal("no config dir: " + dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // a failure shows in the read or write
  return *dir / "config.json";
}

Config load_config(const ShellHandle& app) {
  std::ifstream in(config_file_path(app), std::ios::binary);
  if (!in) return default_config();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return default_config();
  auto c = parse_config_json(text.str());
  return c ? std::move(c).value() : default_config();
}


namespace {

// The file a write replaces: config.json itself, or, when it is a symbolic link
// (settings kept in a dotfiles folder), the file at the end of its chain of links,
// so that the links stay as they are. A relative target is taken from the
// folder of the link that names it; the end may be missing (a dangling link),
// and is then created.
Result<std::filesystem::path> write_destination(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  for (int links = 0;; ++links) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return make_error(os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return make_error(os_error_text(ELOOP));
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

// A file that does not read as a record (a typo made by hand, say) is the
// user's own: before a write replaces it, its bytes are kept under a name of
// their own beside it, never over an earlier one: a second name for the same
// file where the file system has links, else a copy. Where neither can be
// made the write is refused, so nothing is lost.
Result<void> keep_unreadable(const ShellHandle& app, const std::filesystem::path& path) {
  std::string why;
  std::optional<std::string> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      why = "cannot be read";
    } else if (is_blank(text.str())) {
      return {};  // nothing of the user's to keep
    } else if (auto parsed = parse_config_json(text.str()); !parsed) {
      why = "does not read as settings (" + parsed.error() + ")";
      bytes = text.str();
    } else {
      return {};
    }
  }
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    auto kept = path;
    kept += ".broken-" + std::to_string(stamp) + (n ? "-" + std::to_string(n) : "");
    bool made = ::link(path.c_str(), kept.c_str()) == 0;
    err = made ? 0 : errno;
    if (!made && err != EEXIST && bytes) {
      const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      err = fd < 0 ? errno : 0;
      if (fd >= 0) {
        made = write_all(fd, *bytes).ok() && ::fsync(fd) == 0;
        if (!made) err = errno ? errno : EIO;
        ::close(fd);
        if (!made) ::unlink(kept.c_str());
      }
    }
    if (made) {
      log_debug(app, path.filename().string() + " " + why + ": it is kept as " + kept.string() +
                         " before the settings are written");
      return {};
    }
    if (err != EEXIST) break;
  }
  log_debug(app, path.filename().string() + " " + why + " and cannot be kept aside (" +
                     os_error_text(err) + "): the settings are not written over it");
  return make_error(path.filename().string() + " " + why +
                    " and cannot be kept aside: " + os_error_text(err));
}

}  // namespace

Result<void> write_config(const ShellHandle& app, Config config) {
  auto destination = write_destination(config_file_path(app));
  if (!destination) return make_error(destination.error());
  const std::filesystem::path& path = *destination;
  const std::string bytes = serialize_config_pretty(config);

  // A file the user made read-only stays as it is, as if written in place.
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0) {
    return make_error(os_error_text(errno));
  }

  if (exists && S_ISREG(st.st_mode)) {
    if (auto kept = keep_unreadable(app, path); !kept) return kept;
  }

  // Written beside the file and renamed over it, so no reader ever meets half a record.
  AtomicWrite how;
  if (exists && S_ISREG(st.st_mode)) how.exact_mode = st.st_mode & 07777;
  return write_file_atomically(path, bytes, how);
}

}  // namespace tavrine
