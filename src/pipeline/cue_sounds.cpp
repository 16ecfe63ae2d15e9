#include "pipeline/cue_sounds.hpp"

#include <mutex>
#include <system_error>

#include "core/debug_log.hpp"
#include "platform/sound_player.hpp"

namespace tavrine {

namespace {

struct SoundBuffer {
  std::mutex mu;
  std::string name;
};

SoundBuffer& sound_buffer() {
  static SoundBuffer b;
  return b;
}

bool path_exists(const std::filesystem::path& p) {
  // A name with a NUL would be cut short by the system call and could name
  // another file.
  if (p.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

void play_sound(const ShellHandle& app, std::string_view cue) {
  const std::string relative = "sounds/" + std::string(cue) + ".wav";
  const auto resolved = app->resolve_resource(relative);
  const bool is_file = !resolved.empty() && path_exists(resolved);
  std::string name;
  if (is_file) {
    name = resolved.native();
  } else {
    log_debug(app, "play_sound: bundled wav '" + std::string(cue) +
                       "' unresolved \xE2\x80\x94 SystemAsterisk fallback");
    name = "SystemAsterisk";
  }
  auto player = app->facilities().sounds;
  auto& buf = sound_buffer();
  std::lock_guard lock(buf.mu);
  buf.name = std::move(name);
  if (!player) return;
  // The player only queues the sound, so this hand-off never waits on playback.
  if (is_file) {
    player->play_file(buf.name);
  } else {
    player->play_alias(buf.name);
  }
}

std::string last_sound_name() {
  auto& buf = sound_buffer();
  std::lock_guard lock(buf.mu);
  return buf.name;
}

}  // namespace tavrine
