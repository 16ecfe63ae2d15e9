/*
 * Times loading, writing and the load-change-write cycle of the config on the fake shell. Each
 * benchmark makes its own shell, and those that load write a full record first, so that no load
 * starts from an empty shell.
 */
#include <benchmark/benchmark.h>

#include "core/config.hpp"
#include "fakes/fake_shell.hpp"

namespace {

using namespace tavrine;

Config full_record() {
  Config c = default_config();
  c.device_id = "0f8c2a8e-5d1b-4c7a-9e43-7b1d2c3e4f50";
  c.hotkey = "Control+Shift+Space";
  c.last_run_version = "0.1.39";
  c.mic_button_pos = {1712, 964};
  return c;
}

void BM_LoadConfig(benchmark::State& state) {
  auto app = testing::make_fake_shell();
  (void)write_config(app, full_record());
  for (auto _ : state) benchmark::DoNotOptimize(load_config(app));
}
BENCHMARK(BM_LoadConfig);

void BM_WriteConfig(benchmark::State& state) {
  auto app = testing::make_fake_shell();
  const Config c = full_record();
  for (auto _ : state) benchmark::DoNotOptimize(write_config(app, c));
}
BENCHMARK(BM_WriteConfig);

void BM_LoadModifyWrite(benchmark::State& state) {
  auto app = testing::make_fake_shell();
  (void)write_config(app, full_record());
  bool on = false;
  for (auto _ : state) {
    Config c = load_config(app);
    // Flips on each pass (true, false, true), so the record written differs from the one just
    // loaded.
    c.sounds = on = !on;
    benchmark::DoNotOptimize(write_config(app, std::move(c)));
  }
}
BENCHMARK(BM_LoadModifyWrite);

}  // namespace
