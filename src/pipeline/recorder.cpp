/*
 * Records the microphone on one thread that takes its commands from a channel. A start opens the
 * default input, whose callbacks append to a shared sample buffer; a stop closes the stream,
 * copies the samples and replies with them as a base64 WAV, or with the reason there is none. The
 * running capture belongs to that thread alone and has no lock, while the last stream error
 * arrives through a callback and sits in a mutex-guarded slot.
 */
#include "pipeline/recorder.hpp"

#include <cmath>
#include <cstdio>

#include "base/base64.hpp"
#include "pipeline/audio_math.hpp"
#include "pipeline/capture_stats.hpp"

namespace tavrine {

namespace {

// Process-wide, because the error callback carries only the library's name and has no way back to
// the Recorder.
struct LastCaptureError {
  std::mutex mu;
  std::optional<std::string> text;
};

LastCaptureError& last_capture_error() {
  static LastCaptureError slot;
  return slot;
}

void clear_last_capture_error() {
  auto& slot = last_capture_error();
  std::lock_guard lock(slot.mu);
  slot.text.reset();
}

// One write, so a line is never torn by another thread's output.
void print_error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct ActiveCapture {
  std::unique_ptr<InputStream> input_stream;
  // The data callback holds its own reference, so the buffer outlives whichever side lets go
  // first.
  CaptureBuffer buffer;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::chrono::steady_clock::time_point started_at;
};

class Recorder {
 public:
  Recorder(std::shared_ptr<AudioHost> audio, EnvLookup env)
      : audio_(std::move(audio)), env_(std::move(env)) {}

  void handle(RecorderCommand& cmd) {
    std::visit([this](auto& c) { on(c); }, cmd.body);
  }

  // Drops the stream first: once it is gone no callback can touch the buffer.
  void drop_capture() { active_.reset(); }

 private:
  void on(RecorderCommand::Start&) {
    // A start during a recording discards that recording: its samples are never sent. The error
    // slot is emptied too, so that it speaks only of the new capture.
    drop_capture();
    clear_last_capture_error();
    start_error_ = kMicAccessText;  // until the capture runs
    if (!audio_) return;
    auto device = audio_->default_input_device();
    if (!device) return;
    auto config = device->default_input_config();
    if (!config) {
      start_error_ = kMicErrorPrefix + config.error();
      return;
    }
    const uint16_t channels = config->channels;
    const uint32_t rate = config->sample_rate;
    auto buffer = std::make_shared<SampleBuffer>();
    const uint64_t limit = capture_limit(channels, rate);

    // The callbacks capture the buffer and the limit but never the Recorder, so they share no
    // other state with this thread.
    DataCallback data;
    if (config->format == SampleFormat::I16) {
      data = I16DataCallback(
          [buffer, limit](std::span<const int16_t> chunk) { on_input_i16(*buffer, limit, chunk); });
    } else if (config->format == SampleFormat::F32) {
      data = F32DataCallback(
          [buffer, limit](std::span<const float> chunk) { on_input_f32(*buffer, limit, chunk); });
    } else {
      const std::string what =
          "unsupported sample format: " + std::string(sample_format_name(config->format));
      print_error_line(what + "\n");
      start_error_ = kMicErrorPrefix + what;
      return;
    }
    std::string library(audio_->name());
    auto stream =
        device->build_input_stream(channels, rate, std::move(data),
                                   [library](const StreamError& e) { on_input_error(library, e); });
    if (!stream) {
      start_error_ = kMicErrorPrefix + stream.error();
      return;
    }
    start_error_.reset();
    (void)(*stream)->play();  // a stream that does not play simply delivers nothing
    // The start time is read after play, so opening the device does not count as recorded time.
    active_ = std::make_unique<ActiveCapture>(ActiveCapture{
        std::move(*stream), std::move(buffer), rate, channels, std::chrono::steady_clock::now()});
  }

  void on(RecorderCommand::Stop& cmd) {
    if (!active_) {
      // A start that failed says why, once.
      (void)cmd.reply.send(make_error(start_error_.value_or(kNotRecordingText)));
      start_error_.reset();
      return;
    }
    ActiveCapture cap = std::move(*active_);
    // Emptied before the outcome is known: a stop ends the recording even when it yields no
    // samples.
    active_.reset();
    cap.input_stream.reset();  // joins the audio thread: the copy below is complete
    std::vector<float> samples = cap.buffer->copy();
    cap.buffer.reset();
    if (samples.empty()) {
      // No samples has two readings: a device that still reports its configuration gave no audio,
      // otherwise the microphone itself counts as unavailable.
      const bool present = mic_device_present(audio_.get());
      (void)cmd.reply.send(make_error(present ? kNoAudioText : kMicAccessText));
      return;
    }
    Recording rec =
        encode_capture(std::move(samples), cap.sample_rate, cap.channels, cap.started_at, env_);
    (void)cmd.reply.send(std::move(rec));
  }

  // Does not interrupt the recording. The rate and the channel count go along because the buffer
  // holds the device's raw interleaved samples.
  void on(RecorderCommand::GetBuffer& cmd) {
    if (!active_) {
      (void)cmd.reply.send(std::nullopt);
      return;
    }
    (void)cmd.reply.send(CaptureHandle{active_->buffer, active_->sample_rate, active_->channels});
  }

  std::shared_ptr<AudioHost> audio_;
  EnvLookup env_;
  std::unique_ptr<ActiveCapture> active_;   // present exactly while recording
  std::optional<std::string> start_error_;  // the last start failed, not yet told
};

}  // namespace

void on_input_f32(SampleBuffer& buffer, uint64_t limit, std::span<const float> chunk) {
  buffer.append_f32(chunk, limit);
}

void on_input_i16(SampleBuffer& buffer, uint64_t limit, std::span<const int16_t> chunk) {
  buffer.append_i16(chunk, limit);
}

void on_input_error(std::string_view library, const StreamError& error) {
  {
    // The lock ends with this block, so a slow stderr never holds up a reader of the slot.
    auto& slot = last_capture_error();
    std::lock_guard lock(slot.mu);
    slot.text = error.text;
  }
  print_error_line(std::string(library) + " error: " + error.text + "\n");
}

// Empties the slot, so one error is reported once; the peek below leaves it in place.
std::optional<std::string> take_last_capture_error() {
  auto& slot = last_capture_error();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.text, std::nullopt);
}

std::optional<std::string> peek_last_capture_error() {
  auto& slot = last_capture_error();
  std::lock_guard lock(slot.mu);
  return slot.text;
}

// A device that is listed but cannot report its default configuration counts as absent.
bool mic_device_present(AudioHost* audio) {
  if (!audio) return false;
  auto device = audio->default_input_device();
  if (!device) return false;
  return device->default_input_config().ok();
}

Recording encode_capture(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                         std::chrono::steady_clock::time_point started_at, const EnvLookup& env) {
  // Counted before the downmix, since the duration below divides by the channels as well.
  const size_t k = samples.size();
  // Downmixed over the copy itself: the stop never holds a second 90 s buffer.
  std::vector<float> mono = std::move(samples);
  downmix_in_place(mono, channels);
  const float rms = mono_rms(mono);
  append_capture_stats(env, mono.size(), rms, sample_rate, channels);

  std::vector<uint8_t> wav;
  {
    // Each stage is freed once the next one exists: the mono floats before the WAV is built, the
    // 16-bit samples at the end of this block, the WAV after its base64 text.
    std::vector<int16_t> pcm = to_16k(mono, sample_rate);
    mono = {};
    wav = wav_16k_mono(pcm);
  }
  Recording rec;
  rec.b64 = encode_base64(wav);
  wav = {};
  rec.mime = "audio/wav";

  const auto elapsed = std::chrono::steady_clock::now() - started_at;
  // Split into whole seconds and the rest: 6,900,000,000 ns becomes 6 s and 900,000,000 ns, which
  // add up to 6.9.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  rec.wall_s = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;

  // Zero channels count as one, so they cannot make the divisor zero. Stereo at 48,000 Hz gives
  // 96,000 per second, so 662,400 samples last 6.9 s; anything above 90 s is reported as 90.
  const double per_second =
      static_cast<double>(sample_rate) * static_cast<double>(std::max<uint16_t>(channels, 1));
  rec.duration_s = std::min(static_cast<double>(k) / per_second, 90.0);
  return rec;
}

// Commands run strictly one after another, so a start sent during a stop waits until the encoding
// is done. The loop ends when the channel yields no more commands, and a recording still running
// then is dropped without a reply.
void recorder_thread(std::shared_ptr<AudioHost> audio, RecorderReceiver rx, EnvLookup env) {
  Recorder recorder(std::move(audio), std::move(env));
  while (auto cmd = rx.recv()) {
    recorder.handle(*cmd);
  }
  recorder.drop_capture();
}

void recorder_thread(std::shared_ptr<AudioHost> audio, RecorderReceiver rx) {
  recorder_thread(std::move(audio), std::move(rx), env_var);
}

}  // namespace tavrine
