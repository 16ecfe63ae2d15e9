#pragma once
// The persisted settings record and its file. There is no cached copy: every
// reader loads the file, every change is a read-modify-write of the whole record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace tavrine {

struct Config {
  std::string engine_url;
  std::string hotkey;
  std::string device_id;
  bool sounds = true;
  std::string hotkey_mode;
  std::string tap_modifier;
  bool beta_updates = false;
  std::string last_run_version;
  bool auto_update = true;
  bool streaming = true;
  bool mic_button = true;
  std::optional<std::pair<int32_t, int32_t>> mic_button_pos;

  bool operator==(const Config&) const = default;
};

inline constexpr int kConfigMemberCount = 12;

Config default_config();
std::string default_hotkey_mode();
std::string default_tap_modifier();

// The member a JSON key names (0-based, in member order), or nothing for any other key.
std::optional<int> config_field_index(std::string_view key);

// Reads a record from JSON text (object or array form). Duplicate members are refused.
Result<Config> parse_config_json(std::string_view text);
// Reads a record from a parsed JSON value (object form, or the array form).
Result<Config> visit_config_value(const Json& value);
Result<Config> visit_config_array(const Json& array);
// The `save_config` argument under "config"; the error is the command's whole error text.
Result<Config> config_from_value(const Json& args);

std::string serialize_config_pretty(const Config& config);
std::string serialize_config_compact(const Config& config);

// Path of config.json; creates the folder. Stops the program with "no config dir" when
// the per-user folder cannot be resolved.
std::filesystem::path config_file_path(const ShellHandle& app);
Config load_config(const ShellHandle& app);
// Replaces config.json atomically with the pretty form of the record; where
// config.json is a symbolic link, the file it leads to is replaced and the link kept.
Result<void> write_config(const ShellHandle& app, Config config);

}  // namespace tavrine
