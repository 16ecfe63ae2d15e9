// The recorder's hot paths: the data callback per delivered chunk, and a stop's
// processing of a full 90 s capture of 48 kHz stereo with its peak memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "pipeline/capture_buffer.hpp"
#include "pipeline/recorder.hpp"

namespace {

using namespace tavrine;

constexpr uint16_t kChannels = 2;
constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate * kChannels / 50;  // 20 ms, as asked of the server

// Appends 20 ms chunks until the 90 s limit, then starts a fresh buffer: the cost
// includes the vector's amortised growth and nothing else.
template <class S>
void BM_DataCallback(benchmark::State& state) {
  std::vector<S> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<S>(i % 1000);
  const uint64_t limit = capture_limit(kChannels, kRate);
  auto buffer = std::make_shared<SampleBuffer>();
  size_t appended = 0;
  for (auto _ : state) {
    if constexpr (std::is_same_v<S, float>) {
      on_input_f32(*buffer, limit, chunk);
    } else {
      on_input_i16(*buffer, limit, chunk);
    }
    if (++appended * kChunk >= limit) {
      state.PauseTiming();
      buffer = std::make_shared<SampleBuffer>();
      appended = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * sizeof(S)));
}
BENCHMARK(BM_DataCallback<float>)->Name("data_callback_f32_20ms_chunk");
BENCHMARK(BM_DataCallback<int16_t>)->Name("data_callback_i16_20ms_chunk");

// The same with the heap's pages already touched: the callback's own work (lock, one
// bulk append, growth copies) without the kernel's first-touch cost of fresh memory,
// which dominates on some virtual machines.
template <class S>
void BM_DataCallbackWarm(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  {
    std::vector<S> chunk(kChunk);
    auto prime = std::make_shared<SampleBuffer>();
    const uint64_t limit = capture_limit(kChannels, kRate);
    while (prime->size() < limit) {
      if constexpr (std::is_same_v<S, float>) {
        on_input_f32(*prime, limit, chunk);
      } else {
        on_input_i16(*prime, limit, chunk);
      }
    }
    auto second = prime->copy();  // touches the pages a doubling step needs as well
    benchmark::DoNotOptimize(second.data());
  }
  BM_DataCallback<S>(state);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  malloc_trim(0);
}
BENCHMARK(BM_DataCallbackWarm<float>)->Name("data_callback_f32_20ms_chunk_warm_heap");
BENCHMARK(BM_DataCallbackWarm<int16_t>)->Name("data_callback_i16_20ms_chunk_warm_heap");

long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// A full capture (the limit plus one chunk), then what a stop does with it: one copy,
// downmix, loudness, 16 kHz, WAV and base64. No HOME: no statistics file.
void BM_StopProcessing90s(benchmark::State& state) {
  const uint64_t limit = capture_limit(kChannels, kRate);
  auto buffer = std::make_shared<SampleBuffer>();
  std::vector<float> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;
  while (buffer->size() < limit) on_input_f32(*buffer, limit, chunk);
  const auto no_env = [](const std::string&) { return std::optional<std::string>(); };

  double extra_peak_mb = 0;
  size_t b64_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Reset the high-water mark so it measures this stop alone.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = status_kb("VmRSS:");
    state.ResumeTiming();

    Recording rec =
        encode_capture(buffer->copy(), kRate, kChannels, std::chrono::steady_clock::now(), no_env);
    benchmark::DoNotOptimize(rec.b64.data());

    state.PauseTiming();
    const long hwm = status_kb("VmHWM:");
    extra_peak_mb = std::max(extra_peak_mb, (hwm - rss_before) / 1000.0);
    b64_size = rec.b64.size();
    state.ResumeTiming();
  }
  state.counters["capture_MB"] = static_cast<double>(buffer->size() * sizeof(float)) / 1e6;
  state.counters["stop_extra_peak_MB"] = extra_peak_mb;
  // What a stop may add: a copy, a mono vector, the WAV and its base64 text.
  state.counters["stop_bound_MB"] =
      (static_cast<double>(buffer->size()) * 4 + static_cast<double>(buffer->size()) / 2 * 4 +
       2'880'044.0 + 3'840'060.0) /
      1e6;
  state.counters["b64_chars"] = static_cast<double>(b64_size);
}
BENCHMARK(BM_StopProcessing90s)
    ->Name("stop_processing_90s_48k_stereo")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
