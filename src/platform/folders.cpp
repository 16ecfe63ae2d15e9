/*
 * Finds the per-user configuration and temporary folders from environment variables and words
 * system errors; the lookup is a parameter, so callers can replace the real environment.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <cstring>

namespace tavrine {

std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable gives nothing, a variable set to nothing gives an empty string, so the
  // folder functions test for both.
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> roaming_dir(const EnvLookup& env) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
    return std::filesystem::path(*x);
  }
  if (auto h = env("HOME"); h && !h->empty()) {
    return std::filesystem::path(*h) / ".config";
  }
  return make_error("neither XDG_CONFIG_HOME nor HOME is set");
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  if (auto t = env("TMPDIR"); t && !t->empty() && (*t)[0] == '/') {
    return std::filesystem::path(*t);
  }
  return "/tmp";
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tavrine
