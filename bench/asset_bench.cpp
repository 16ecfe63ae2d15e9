// Serving the largest script: one lookup and its brotli decode per request.
#include <benchmark/benchmark.h>

#include "context/asset_table.hpp"
#include "context/page_serving.hpp"

namespace tavrine {
const AssetTable& bench_assets();
}

namespace {

// Both benchmarks ask for this path, so it must be in the table that bench_assets() returns.
constexpr const char* kScript = "/assets/settings-bench.js";

void BM_LookupLargeScript(benchmark::State& state) {
  const tavrine::AssetTable& table = tavrine::bench_assets();
  size_t size = 0;
  for (auto _ : state) {
    auto body = tavrine::lookup_asset(table, kScript);
    // Checked before body is dereferenced. On a miss the run is marked as failed and size stays 0,
    // so both figures below come out as 0.
    if (!body) {
      state.SkipWithError("script missing from the bench table");
      break;
    }
    size = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  // Counts decoded bytes: 1000 passes over a 200,000-byte body give 200 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["decoded_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LookupLargeScript)->Unit(benchmark::kMicrosecond);

void BM_ServeLargeScript(benchmark::State& state) {
  const tavrine::AssetTable& table = tavrine::bench_assets();
  for (auto _ : state) {
    auto served = tavrine::serve_asset(table, kScript);
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ServeLargeScript)->Unit(benchmark::kMicrosecond);

}  // namespace
