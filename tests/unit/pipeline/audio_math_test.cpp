#include "pipeline/audio_math.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "pipeline/capture_stats.hpp"
#include "pipeline/recording_json.hpp"

namespace tavrine {
namespace {

TEST(Downmix, SumsEachFrameInOrderAndDividesByTheFullChannelCount) {
  struct Case {
    std::vector<float> in;
    uint16_t channels;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {{0.5f, 0.25f, -1.0f, 1.0f, 0.75f}, 2, {0.375f, 0.0f, 0.375f}},  // short last frame / 2
      {{0.3f, 0.6f, 0.9f}, 3, {(0.3f + 0.6f + 0.9f) / 3.0f}},
      {{0.1f, -0.2f}, 1, {0.1f, -0.2f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.mono) << c.in.size() << " samples";
    auto in_place = c.in;
    downmix_in_place(in_place, c.channels);
    EXPECT_EQ(in_place, c.mono) << c.in.size() << " samples, in place";
  }
}

// Float addition is not associative: the order is part of the result.
TEST(Downmix, AddsInSampleOrderInSinglePrecision) {
  const std::vector<float> frame = {1e8f, 1.0f, -1e8f, 1.0f};
  const float expected = (((0.0f + 1e8f) + 1.0f) + -1e8f + 1.0f) / 4.0f;
  EXPECT_EQ(downmix_to_mono(frame, 4), std::vector<float>{expected});
  EXPECT_EQ(expected, 0.25f);  // not 0.5: the first 1.0 vanished into 1e8
}

TEST(Rms, AccumulatesSquaresInFloat) {
  EXPECT_EQ(mono_rms(std::vector<float>{}), 0.0f);
  EXPECT_EQ(mono_rms(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 0.5f);
  std::vector<float> many(3'000'000, 0.01f);
  float sum = 0.0f;
  for (float x : many) sum += x * x;
  EXPECT_EQ(mono_rms(many), std::sqrt(sum / 3'000'000.0f));
}

TEST(SampleToI16, ClampsScalesAndTruncates) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.999969482421875f, 32766},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1.0f / 32767.0f * 0.999f, 0},  // just under one step truncates to zero
  };
  for (const auto& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 20000) / 20000.0f;
  return v;
}

TEST(To16k, PicksTheNearestEarlierSample) {
  struct Case {
    uint32_t rate;
    size_t n;
    size_t m;
  };
  const Case cases[] = {
      {48000, 48000, 16000}, {44100, 44100, 16000}, {16000, 1000, 1000}, {8000, 100, 200},
      {48000, 2, 0},         {44100, 1, 0},         {22050, 7, 5},       {96000, 5, 0},
  };
  for (const auto& c : cases) {
    const auto mono = ramp(c.n);
    const auto out = to_16k(mono, c.rate);
    ASSERT_EQ(out.size(), c.m) << c.rate << " Hz, " << c.n << " samples";
    const double ratio = c.rate / 16000.0;
    for (size_t k = 0; k < out.size(); ++k) {
      const auto idx =
          std::min<size_t>(static_cast<size_t>(static_cast<double>(k) * ratio), c.n - 1);
      ASSERT_EQ(out[k], sample_to_i16(mono[idx])) << c.rate << " Hz, k=" << k;
    }
  }
}

TEST(To16k, EightKilohertzRepeatsEverySampleAndFortyEightTakesEveryThird) {
  const std::vector<float> mono = {0.5f, -0.5f, 1.0f};
  EXPECT_EQ(to_16k(mono, 8000), (std::vector<int16_t>{16383, 16383, -16383, -16383, 32767, 32767}));
  const std::vector<float> six = {0.5f, 0.1f, 0.1f, -0.5f, 0.1f, 0.1f};
  EXPECT_EQ(to_16k(six, 48000), (std::vector<int16_t>{16383, -16383}));
  // 44.1 kHz: the index comes from k * 2.75625, not from k * 44100 / 16000 in integers.
  const auto r = ramp(44100);
  const auto out = to_16k(r, 44100);
  EXPECT_EQ(out[15999], sample_to_i16(r[44097]));  // 15999 * 2.75625 = 44097.24
  EXPECT_EQ(to_16k(mono, 0), std::vector<int16_t>{});
}

TEST(Wav, HasTheCanonicalHeaderAndLittleEndianSamples) {
  const std::vector<int16_t> pcm = {1, -2, 32767};
  const auto wav = wav_16k_mono(pcm);
  const std::vector<uint8_t> expected = {
      'R', 'I', 'F', 'F', 42,  0,   0, 0,    'W',  'A', 'V', 'E',  'f',  'm',  't',  ' ', 16,
      0,   0,   0,   1,   0,   1,   0, 0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,    0,    2,   0,
      16,  0,   'd', 'a', 't', 'a', 6, 0,    0,    0,   1,   0,    0xfe, 0xff, 0xff, 0x7f};
  EXPECT_EQ(wav, expected);
  EXPECT_EQ(wav_16k_mono({}).size(), 44u);
  EXPECT_EQ(wav_16k_mono(std::vector<int16_t>(16000)).size(), 32044u);
}

// Significant digits of a decimal text, without leading and trailing zeros.
int significant_digits(const std::string& text) {
  std::string digits;
  for (char ch : text.substr(0, text.find('e'))) {
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return static_cast<int>(digits.size());
}

TEST(JsonNumber, IsTheShortestTextThatReadsBack) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {90.0, "90.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1.2345678, "1.2345678"},
      {100000.0, "100000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.in), c.out) << c.in;

  // Random values of every magnitude: the text reads back, and no shorter
  // precision would.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> exp(-30, 30);
  for (int i = 0; i < 2000; ++i) {
    const double v = mant(rng) * std::pow(10.0, exp(rng));
    const std::string text = json_number(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    int p = 1;
    for (char buf[64];; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    EXPECT_EQ(significant_digits(text), p) << text;
  }
}

TEST(CaptureStats, LineHasTheFixedForm) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(capture_stats_line(at, 48000, 0.25f, 48000, 2),
            "1700000000123 CAPTURE 48000 samples rms=0.25000 sr=48000 ch=2\n");
  EXPECT_EQ(capture_stats_line(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)),
                               1, 0.123456f, 16000, 1),
            "0 CAPTURE 1 samples rms=0.12346 sr=16000 ch=1\n");
}

TEST(CaptureStats, PathNeedsAUnicodeHome) {
  auto env = [](std::optional<std::string> home) {
    return [home](const std::string& name) -> std::optional<std::string> {
      return name == "HOME" ? home : std::nullopt;
    };
  };
  EXPECT_EQ(capture_stats_path(env("/home/u")).value(),
            "/home/u/Library/Application Support/com.tavrine.app/debug.log");
  EXPECT_FALSE(capture_stats_path(env(std::nullopt)));
  EXPECT_FALSE(capture_stats_path(env(std::string("/home/\xff"))));
  EXPECT_FALSE(capture_stats_path(env(std::string())));  // would name a path below the cwd
}

}  // namespace
}  // namespace tavrine
