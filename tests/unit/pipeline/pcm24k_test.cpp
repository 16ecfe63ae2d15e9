/*
 * Checks the conversion of interleaved float audio to 16-bit PCM bytes at 24 kHz against a table
 * of inputs. Each row goes through to_pcm16_24k once, and the result is compared as raw bytes or,
 * after as_samples has joined the bytes, as signed values. The rows pin down mixing, clamping,
 * truncation, the choice of source frame and the inputs that must give no output.
 */
#include "pipeline/pcm24k.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tavrine {
namespace {

// Joins byte pairs low byte first, so 0xFF 0x3F becomes 0x3FFF, which is 16383. A trailing odd
// byte would be skipped silently, so the caller checks for an even size first.
std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

TEST(ToPcm16At24k, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    unsigned channels;
    uint32_t rate;
    std::optional<std::vector<uint8_t>> bytes = std::nullopt;  // exact output, when given
    std::optional<std::vector<int16_t>> samples = std::nullopt;
    size_t count = 0;  // otherwise: this many samples...
    int16_t each = 0;  // ...all of this value
  };
  // In the first row the frames mix to 0.5, 0.5, -1 and 0.5, and halving the rate keeps frames 0
  // and 2. 0.5 * 32767 is 16383.5, cut to 16383 or 0x3FFF, hence FF 3F; -32767 is 0x8001, hence 01
  // 80. At 44.1 kHz, 7937 * 24000 / 44100 is about 4319.5, which drops to 4319.
  const Case cases[] = {
      {.name = "four stereo frames at 48 kHz: every second mixed frame, -1 gives -32767",
       .in = {0.5f, 0.5f, 1.0f, 0.0f, -1.0f, -1.0f, 0.25f, 0.75f},
       .channels = 2,
       .rate = 48000,
       .bytes = std::vector<uint8_t>{0xFF, 0x3F, 0x01, 0x80}},
      {.name = "24 kHz mono is one to one; out of range clamps, NaN gives 0",
       .in = {1.5f, -2.0f, 0.5f, -0.5f, nan},
       .channels = 1,
       .rate = 24000,
       .samples = std::vector<int16_t>{32767, -32767, 16383, -16383, 0}},
      {.name = "16 kHz upsamples by repeating the nearest earlier value",
       .in = {0.1f, 0.2f},
       .channels = 1,
       .rate = 16000,
       .samples = std::vector<int16_t>{3276, 3276, 6553}},
      {.name = "44.1 kHz: 7938 samples give 4320",
       .in = std::vector<float>(7938, 0.5f),
       .channels = 1,
       .rate = 44100,
       .count = 4320,
       .each = 16383},
      {.name = "44.1 kHz: 7937 samples give 4319 (the fraction is dropped)",
       .in = std::vector<float>(7937, 0.5f),
       .channels = 1,
       .rate = 44100,
       .count = 4319,
       .each = 16383},
      {.name = "a single frame at 48 kHz gives nothing",
       .in = {0.5f, 0.5f},
       .channels = 2,
       .rate = 48000,
       .bytes = std::vector<uint8_t>{}},
      {.name = "no channels give nothing",
       .in = {0.5f, 0.5f, 0.5f},
       .channels = 0,
       .rate = 24000,
       .bytes = std::vector<uint8_t>{}},
      {.name = "no samples give nothing",
       .in = {},
       .channels = 2,
       .rate = 24000,
       .bytes = std::vector<uint8_t>{}},
      {.name = "a short last frame counts, divided by the full channel count",
       .in = {0.5f, 0.25f, 0.5f},
       .channels = 2,
       .rate = 24000,
       .samples = std::vector<int16_t>{static_cast<int16_t>(0.375f * 32767.0f),
                                       static_cast<int16_t>(0.25f * 32767.0f)}},
      {.name = "frames are summed in order in single precision",
       .in = {1e8f, 1.0f, -1e8f, 1.0f},
       .channels = 4,
       .rate = 24000,
       // (((1e8 + 1) - 1e8) + 1) / 4 = 0.25: the first 1 vanishes into 1e8
       .samples = std::vector<int16_t>{static_cast<int16_t>(0.25f * 32767.0f)}},
      {.name = "a zero rate gives nothing instead of dividing by zero",
       .in = {0.5f},
       .channels = 1,
       .rate = 0,
       .bytes = std::vector<uint8_t>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = to_pcm16_24k(c.in, c.channels, c.rate);
    ASSERT_EQ(out.size() % 2, 0u);
    // An empty byte vector still counts as given, so the rows that expect nothing are compared
    // here and do not fall through to count and each.
    if (c.bytes) {
      EXPECT_EQ(out, *c.bytes);
    } else if (c.samples) {
      EXPECT_EQ(as_samples(out), *c.samples);
    } else {
      EXPECT_EQ(as_samples(out), std::vector<int16_t>(c.count, c.each));
    }
  }
}

}  // namespace
}  // namespace tavrine
