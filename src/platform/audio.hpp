#pragma once
// The audio capture library as the recorder uses it: the default input device of
// the default host, its default input configuration, and an input stream whose data
// and error callbacks run on the library's own thread. PulseAudio serves it on
// Linux; unit tests use a scripted fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tavrine {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ... as the error texts spell them.
constexpr std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A stream error; `text` is its display text.
struct StreamError {
  std::string text;
};

// One chunk of interleaved samples; the span is only valid during the call.
using F32DataCallback = std::function<void(std::span<const float>)>;
using I16DataCallback = std::function<void(std::span<const int16_t>)>;
// The stream's sample type follows the callback it is built with.
using DataCallback = std::variant<F32DataCallback, I16DataCallback>;
using ErrorCallback = std::function<void(const StreamError&)>;

// Destroying a stream stops the capture and waits until its audio thread has
// ended: no callback runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<InputConfig> default_input_config() = 0;
  // The library's default buffer size, no time-out; the callbacks run on the
  // library's thread.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(uint16_t channels,
                                                                  uint32_t sample_rate,
                                                                  DataCallback data,
                                                                  ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The library's name, the first word of its error lines on standard error.
  virtual std::string_view name() const = 0;
  // The default capture device, or null.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace tavrine
