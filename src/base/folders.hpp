#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrine {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> env_var(const std::string& name);

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config: the per-user roaming folder.
Result<std::filesystem::path> roaming_dir(const EnvLookup& env = env_var);

// $TMPDIR (when absolute), else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env = env_var);

// Appends bytes in one write (so lines of concurrent writers never interleave),
// creating the file; false when it cannot be opened or written.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);
// The same, with the bytes made once the file is open (a log line's timestamp).
bool append_to_file(const std::filesystem::path& path,
                    const std::function<std::string()>& make_bytes);

// "{system message} (os error {n})", the display text of a file-system failure.
std::string os_error_text(int err);

// Writes all the bytes to a descriptor, again after an interruption; the
// error is os_error_text's.
Result<void> write_all(int fd, std::string_view bytes);

// How write_file_atomically makes the file.
struct AtomicWrite {
  unsigned create_mode = 0666;         // less the umask
  std::optional<unsigned> exact_mode;  // set as it is (an existing file's mode)
  bool durable = true;                 // on the disk before the rename
};

// Writes a whole file as a new one beside it, renamed over it, so that no
// reader ever meets half of it. The temporary name is new to this call and
// opened without following a link, so nothing planted there is written
// through. The error is os_error_text's; nothing is left behind on one.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWrite& how = {});

}  // namespace tavrine
