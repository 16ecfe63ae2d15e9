#pragma once
// A scripted audio host: a default device with a chosen format, rate and channel
// count, streams that deliver queued chunks and errors on a thread of their own,
// and switches for every failure of the device, configuration, build and play.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio.hpp"

namespace tavrine::testing {

struct FakeChunkF32 {
  std::vector<float> samples;
};
struct FakeChunkI16 {
  std::vector<int16_t> samples;
};
struct FakeError {
  std::string text;
};
using FakeEvent = std::variant<FakeChunkF32, FakeChunkI16, FakeError>;

class FakeAudioHost : public AudioHost, public std::enable_shared_from_this<FakeAudioHost> {
 public:
  std::string_view name() const override { return "fakeaudio"; }
  std::unique_ptr<InputDevice> default_input_device() override;

  // Back to a present mono 16 kHz float device with no failures (no live stream).
  void reset();

  // --- script (take effect at the next device request, start or build)
  void set_config(InputConfig c);
  void set_device_present(bool present);
  void set_config_fails(bool fails);
  void set_build_fails(bool fails);
  void set_play_fails(bool fails);
  // Events the next built stream delivers as soon as it plays.
  void script(std::vector<FakeEvent> events);
  // An event the next built stream delivers while it is being torn down, as a
  // driver flushing its last buffer would.
  void set_final_event(std::optional<FakeEvent> ev);

  // Queues events for the live stream; events for a stream that is gone vanish.
  void push(FakeEvent ev);
  // Waits until the live stream has delivered everything queued (at once when there
  // is no live stream or it does not play).
  void flush();

  // --- records
  int builds() const;
  int live_streams() const;
  int drops() const;
  std::vector<uint16_t> built_channels() const;

 private:
  friend class FakeDevice;
  friend class FakeStream;
  class FakeStream;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  InputConfig config_{1, 16000, SampleFormat::F32};
  bool present_ = true;
  bool config_fails_ = false;
  bool build_fails_ = false;
  bool play_fails_ = false;
  std::vector<FakeEvent> scripted_;
  std::optional<FakeEvent> final_;
  FakeStream* live_ = nullptr;
  int builds_ = 0;
  int live_count_ = 0;
  int drops_ = 0;
  std::vector<uint16_t> built_channels_;
};

}  // namespace tavrine::testing
