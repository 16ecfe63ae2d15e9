#include "pipeline/pcm24k.hpp"

#include <algorithm>

#include "pipeline/audio_math.hpp"

namespace tavrine {

std::vector<uint8_t> to_pcm16_24k(std::span<const float> interleaved, unsigned channels,
                                  uint32_t sample_rate) {
  // A zero rate would divide by zero below; the capture never reports one.
  if (interleaved.empty() || channels == 0 || sample_rate == 0) return {};
  const size_t n = interleaved.size();
  const size_t mono_count = (n + channels - 1) / channels;
  const float div = static_cast<float>(channels);

  const double ratio = static_cast<double>(sample_rate) / 24000.0;
  const auto m = static_cast<uint64_t>(static_cast<double>(mono_count) / ratio);
  std::vector<uint8_t> out(2 * m);
  uint8_t* p = out.data();
  // Frames are mixed on demand: the nearest-earlier pick reads each frame at most
  // once per output sample, and a downsampling pass skips the frames it never picks.
  size_t cached_index = SIZE_MAX;
  float cached = 0.0f;
  for (uint64_t k = 0; k < m; ++k) {
    auto idx = static_cast<uint64_t>(static_cast<double>(k) * ratio);
    idx = std::min<uint64_t>(idx, mono_count - 1);
    if (idx != cached_index) {
      const size_t begin = static_cast<size_t>(idx) * channels;
      const size_t end = std::min(begin + channels, n);
      float sum = 0.0f;
      for (size_t j = begin; j < end; ++j) sum += interleaved[j];
      cached = sum / div;
      cached_index = static_cast<size_t>(idx);
    }
    const auto u = static_cast<uint16_t>(sample_to_i16(cached));
    *p++ = static_cast<uint8_t>(u);
    *p++ = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace tavrine
