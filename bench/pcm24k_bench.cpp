// The per-tick work of a live session: one 180 ms chunk of capture converted to
// 24 kHz PCM16 and base64-encoded into an append message.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "pipeline/audio_math.hpp"
#include "pipeline/pcm24k.hpp"

namespace tavrine {
namespace {

std::vector<float> chunk(uint32_t rate, uint16_t channels, double seconds) {
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return out;
}

void BM_Convert(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint16_t>(state.range(1));
  const auto samples = chunk(rate, channels, 0.18);
  for (auto _ : state) {
    auto pcm = to_pcm16_24k(samples, channels, rate);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_Convert)->Args({48000, 2})->Args({44100, 1})->Args({16000, 1})->Args({48000, 6});

void BM_ConvertAndEncode(benchmark::State& state) {
  const auto samples = chunk(48000, 2, 0.18);
  for (auto _ : state) {
    auto pcm = to_pcm16_24k(samples, 2, 48000);
    std::string message = R"({"audio":")" + encode_base64(pcm) + R"(","type":"input_audio_buffer.append"})";
    benchmark::DoNotOptimize(message.data());
  }
}
BENCHMARK(BM_ConvertAndEncode);

// The first append after a slow start: 90 s of 48 kHz stereo at once.
void BM_ConvertLongCapture(benchmark::State& state) {
  const auto samples = chunk(48000, 2, 90.0);
  for (auto _ : state) {
    auto pcm = to_pcm16_24k(samples, 2, 48000);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_ConvertLongCapture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrine
