#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tavrine {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> env_var(const std::string& name);

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config: the per-user roaming folder.
Result<std::filesystem::path> roaming_dir(const EnvLookup& env = env_var);

// $TMPDIR (when absolute), else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env = env_var);

// "{system message} (os error {n})", the display text of a file-system failure.
std::string os_error_text(int err);

}  // namespace tavrine
