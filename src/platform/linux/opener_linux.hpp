#pragma once
// Opening a target with the desktop's default handler: xdg-open, spawned with an
// argument vector and never waited for. The Windows microphone-privacy page
// becomes the desktop's sound settings.
#include <memory>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace tavrine::linux_shell {

inline constexpr std::string_view kMicrophoneSettings = "ms-settings:privacy-microphone";

class LinuxOpener : public Opener {
 public:
  Result<void> open(const std::string& target) override;
};

// The sound-settings programs tried in order; the first one found on PATH runs.
const std::vector<std::vector<std::string>>& sound_settings_commands();

}  // namespace tavrine::linux_shell
