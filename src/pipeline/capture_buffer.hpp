#pragma once
// The live capture: a shared, mutex-guarded vector of interleaved 32-bit float
// samples that only ever grows. The data callback appends, the recorder copies at
// a stop, the watchdog reads the length and the streaming session copies new audio.
// Every holder takes this one lock for one bounded append or copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tavrine {

class SampleBuffer {
 public:
  size_t size() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  std::vector<float> copy() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  // The samples from `offset` on (nothing when offset is at or past the end).
  std::vector<float> copy_from(size_t offset) const {
    std::lock_guard lock(mu_);
    if (offset >= samples_.size()) return {};
    return {samples_.begin() + static_cast<std::ptrdiff_t>(offset), samples_.end()};
  }

  // A chunk goes in whole while fewer than `limit` samples are held, else not at all.
  void append_f32(std::span<const float> chunk, uint64_t limit) {
    std::lock_guard lock(mu_);
    if (samples_.size() >= limit) return;
    samples_.insert(samples_.end(), chunk.begin(), chunk.end());
  }
  void append_i16(std::span<const int16_t> chunk, uint64_t limit) {
    std::lock_guard lock(mu_);
    if (samples_.size() >= limit) return;
    const size_t old = samples_.size();
    samples_.resize(old + chunk.size());
    float* out = samples_.data() + old;
    // 2^-15 is exact: -32768 gives -1.0, 32767 gives 0.999969482421875.
    for (size_t i = 0; i < chunk.size(); ++i)
      out[i] = static_cast<float>(chunk[i]) * (1.0f / 32768.0f);
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> samples_;
};

using CaptureBuffer = std::shared_ptr<SampleBuffer>;

// The running capture as handed out by a buffer request.
struct CaptureHandle {
  CaptureBuffer buffer;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// 90 seconds of samples at the device's format.
constexpr uint64_t capture_limit(uint16_t channels, uint32_t sample_rate) {
  return uint64_t{channels} * uint64_t{sample_rate} * 90u;
}

}  // namespace tavrine
