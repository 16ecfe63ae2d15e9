#pragma once
// Microphone capture through the PulseAudio client API (PipeWire serves it too):
// the server's default source is the default input device. A source whose native
// format is 16-bit integer is captured as 16-bit, every other format as 32-bit
// float, converted by the server.
#include <chrono>
#include <memory>

#include "platform/audio.hpp"

namespace tavrine::linux_shell {

struct PulseOptions {
  // Bounds every wait on the server, so a hung server cannot hold the recorder.
  std::chrono::milliseconds timeout{2000};
  // Asked of the server per delivered chunk; its default is 100 ms and more.
  std::chrono::milliseconds fragment{20};
};

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options = {});

}  // namespace tavrine::linux_shell
