#pragma once
// The arithmetic of a stop: downmix, loudness, the 16 kHz conversion and the WAV
// file. Sums run in 32-bit float in sample order so results are reproducible.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrine {

// ceil(K / channels) samples; frame i is summed from zero in sample order and
// divided by the channel count, a trailing short frame by the full count too.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels);
// The same result written over the samples themselves (no second buffer).
void downmix_in_place(std::vector<float>& samples, uint16_t channels);

// sqrt(sum of squares / max(n, 1)), accumulated in float.
float mono_rms(std::span<const float> mono);

// Clamped to [-1, 1], times 32767 in float, truncated; not-a-number gives 0.
int16_t sample_to_i16(float x);

// Nearest earlier sample at 16 kHz: ratio = rate / 16000, count = n / ratio,
// source index = k * ratio, all in double and truncated.
std::vector<int16_t> to_16k(std::span<const float> mono, uint32_t sample_rate);

inline constexpr size_t kWavHeaderBytes = 44;
// A canonical 44-byte-header RIFF/WAVE file: 16-bit PCM, mono, 16000 Hz.
std::vector<uint8_t> wav_16k_mono(std::span<const int16_t> samples);

}  // namespace tavrine
