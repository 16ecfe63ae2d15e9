/*
 * Turns interleaved float samples into mono, measures their loudness, converts them to 16-bit
 * samples at 16 kHz and wraps those in WAV bytes. The functions share no state, and the output of
 * one step fits the input of the next: mono goes to mono_rms and to_16k, whose result wav_16k_mono
 * can take. Both downmixes run through downmix_into, so they give identical samples.
 */
#include "pipeline/audio_math.hpp"


#include <algorithm>
#include <cmath>

namespace tavrine {

namespace {
// Frame i is read before mono sample i is written, and i <= i * channels, so `out`
// may be `in` itself.
size_t downmix_into(const float* in, size_t k, uint16_t channels, float* out) {
  const size_t ch = std::max<size_t>(channels, 1);
  // Rounds up so a trailing short frame still gives a sample: 5 samples in 2 channels make 3
  // frames, the last being in[4] / 2.
  const size_t n = (k + ch - 1) / ch;
  const float div = static_cast<float>(ch);
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i * ch;
    const size_t end = std::min(begin + ch, k);
    float sum = 0.0f;
    for (size_t j = begin; j < end; ++j) sum += in[j];
    out[i] = sum / div;
  }
  return n;
}
}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels) {
  const size_t ch = std::max<size_t>(channels, 1);
  std::vector<float> mono((interleaved.size() + ch - 1) / ch);
  downmix_into(interleaved.data(), interleaved.size(), channels, mono.data());
  return mono;
}

void downmix_in_place(std::vector<float>& samples, uint16_t channels) {
  // The downmix finishes before resize runs, and its count never exceeds the old size, so this
  // only cuts off the leftover tail.
  samples.resize(downmix_into(samples.data(), samples.size(), channels, samples.data()));
}

float mono_rms(std::span<const float> mono) {
  float sum = 0.0f;
  for (float x : mono) sum += x * x;
  return std::sqrt(sum / static_cast<float>(std::max<size_t>(mono.size(), 1)));
}

int16_t sample_to_i16(float x) {
  // Must come before the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::vector<int16_t> to_16k(std::span<const float> mono, uint32_t sample_rate) {
  const size_t n = mono.size();
  if (n == 0 || sample_rate == 0) return {};
  const double ratio = static_cast<double>(sample_rate) / 16000.0;
  // At 48000 Hz the ratio is 3, so 10 samples give 3, taken from indices 0, 3 and 6; at 8000 Hz it
  // is 0.5 and each sample is used twice.
  const auto m = static_cast<uint64_t>(static_cast<double>(n) / ratio);
  std::vector<int16_t> out(m);
  for (uint64_t k = 0; k < m; ++k) {
    auto idx = static_cast<uint64_t>(static_cast<double>(k) * ratio);
    idx = std::min<uint64_t>(idx, n - 1);
    out[k] = sample_to_i16(mono[idx]);
  }
  return out;
}

namespace {
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_tag(std::vector<uint8_t>& b, const char (&tag)[5]) { b.insert(b.end(), tag, tag + 4); }
}  // namespace

std::vector<uint8_t> wav_16k_mono(std::span<const int16_t> samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> b;
  b.reserve(kWavHeaderBytes + data_bytes);
  put_tag(b, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
  put_u32(b, 36 + data_bytes);
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put_u32(b, 16);
  put_u16(b, 1);      // integer PCM
  put_u16(b, 1);      // mono
  put_u32(b, 16000);  // sample rate
  put_u32(b, 32000);  // byte rate
  put_u16(b, 2);      // block align
  put_u16(b, 16);     // bits per sample
  put_tag(b, "data");
  put_u32(b, data_bytes);
  b.resize(kWavHeaderBytes + data_bytes);
  uint8_t* out = b.data() + kWavHeaderBytes;
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    *out++ = static_cast<uint8_t>(u);
    *out++ = static_cast<uint8_t>(u >> 8);
  }
  return b;
}

}  // namespace tavrine
