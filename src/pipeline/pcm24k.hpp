#pragma once
// The realtime service's audio format: 16-bit little-endian mono PCM at 24 kHz.
#include <cstdint>
#include <span>
#include <vector>

namespace tavrine {

// Interleaved float samples to 24 kHz mono PCM16 bytes. Frames are averaged in
// float (a short last frame counts, divided by the full channel count), then each
// output sample takes the nearest earlier mono value: no interpolation, no filter.
// Empty for no samples, no channels or a zero rate.
std::vector<uint8_t> to_pcm16_24k(std::span<const float> interleaved, unsigned channels,
                                  uint32_t sample_rate);

}  // namespace tavrine
