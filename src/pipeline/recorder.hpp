#pragma once
// The recorder thread: it owns the microphone and serves start, stop and buffer
// requests over one channel, one at a time in arrival order. Requests that need an
// answer carry a fresh reply channel; the recorder never waits on it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/folders.hpp"
#include "base/result.hpp"
#include "pipeline/capture_buffer.hpp"
#include "platform/audio.hpp"
#include "runtime/channel.hpp"

namespace tavrine {

inline constexpr const char* kNotRecordingText = "not recording";
inline constexpr const char* kNoAudioText = "no audio captured";
// The microphone's error: the HUD page knows it by this beginning.
inline constexpr const char* kMicErrorPrefix = "mic access needed \xE2\x80\x94 ";
inline constexpr const char* kMicAccessText =
    "mic access needed \xE2\x80\x94 System Settings \xE2\x86\x92 Privacy \xE2\x86\x92 Microphone";

// A finished capture: a 16 kHz mono 16-bit WAV file as base64 text.
struct Recording {
  std::string b64;
  std::string mime;
  double duration_s = 0.0;  // seconds of captured audio, at most 90.0
  double wall_s = 0.0;      // from the start of playing to the end of encoding
};

using StopReply = Result<Recording>;
using BufferReply = std::optional<CaptureHandle>;

struct RecorderCommand {
  struct Start {};
  struct Stop {
    rt::Sender<StopReply> reply;
  };
  struct GetBuffer {
    rt::Sender<BufferReply> reply;
  };

  RecorderCommand(Start s) : body(std::move(s)) {}      // NOLINT: implicit on purpose
  RecorderCommand(Stop s) : body(std::move(s)) {}       // NOLINT
  RecorderCommand(GetBuffer s) : body(std::move(s)) {}  // NOLINT

  std::variant<Start, Stop, GetBuffer> body;
};

using RecorderSender = rt::Sender<RecorderCommand>;
using RecorderReceiver = rt::Receiver<RecorderCommand>;

// The managed state: the sending end, locked for one send only.
class RecorderTx {
 public:
  explicit RecorderTx(RecorderSender tx) : tx_(std::move(tx)) {}
  // Fails with "sending on a closed channel" when the recorder thread is gone.
  Result<void> send(RecorderCommand cmd) {
    std::lock_guard lock(mu_);
    return tx_.send(std::move(cmd));
  }
  // Drops the sending end: the recorder thread ends once no other sender is left,
  // and later sends fail.
  void close() {
    RecorderSender gone;
    std::lock_guard lock(mu_);
    std::swap(gone, tx_);
  }

 private:
  std::mutex mu_;
  RecorderSender tx_;
};

// The body of the recorder thread; returns once every sender is gone.
void recorder_thread(std::shared_ptr<AudioHost> audio, RecorderReceiver rx);
// The same with the environment lookup the statistics line reads HOME from.
void recorder_thread(std::shared_ptr<AudioHost> audio, RecorderReceiver rx, EnvLookup env);

// True when the default input device exists and its default configuration reads.
bool mic_device_present(AudioHost* audio);

// The text of the last input-stream error of the running capture: set by the error
// callback, emptied by a start, taken by the finish step.
std::optional<std::string> take_last_capture_error();
std::optional<std::string> peek_last_capture_error();

// --- the callbacks, given the buffer and the capture limit they hold
void on_input_f32(SampleBuffer& buffer, uint64_t limit, std::span<const float> chunk);
void on_input_i16(SampleBuffer& buffer, uint64_t limit, std::span<const int16_t> chunk);
// Replaces the last capture error and writes "{library} error: {text}" to standard error.
void on_input_error(std::string_view library, const StreamError& error);

// The stop's processing of K interleaved samples (K > 0): statistics line, WAV,
// base64 and the durations. Takes the copy so it can let go of it once downmixed.
Recording encode_capture(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                         std::chrono::steady_clock::time_point started_at, const EnvLookup& env);

}  // namespace tavrine
