// The default window icon: a coral square with rounded corners, drawn at
// compile time. Edges are anti-aliased by counting 8 x 8 samples per pixel.
#include <array>
#include <cstdint>

#include "context/app_description.hpp"

namespace tavrine {
namespace {

constexpr int kSize = 32;
constexpr int kRadius = 8;
constexpr int kSamples = 8;
constexpr uint8_t kRed = 0xFF, kGreen = 0x6B, kBlue = 0x4A;  // coral

// Sample coordinates in units of 1/(2 * kSamples) pixel, so every sample centre is a whole number.
constexpr bool inside(int sx, int sy) {
  constexpr int unit = 2 * kSamples;
  constexpr int r = kRadius * unit;
  constexpr int far = (kSize - kRadius) * unit;
  int dx = sx < r ? r - sx : (sx > far ? sx - far : 0);
  int dy = sy < r ? r - sy : (sy > far ? sy - far : 0);
  return dx * dx + dy * dy <= r * r;
}

constexpr std::array<uint8_t, kWindowIconBytes> draw() {
  std::array<uint8_t, kWindowIconBytes> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int hits = 0;
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          hits += inside((x * kSamples + i) * 2 + 1, (y * kSamples + j) * 2 + 1) ? 1 : 0;
        }
      }
      constexpr int total = kSamples * kSamples;
      auto at = static_cast<size_t>((y * kSize + x) * 4);
      // Straight alpha: a partly covered pixel keeps the full colour.
      if (hits > 0) {
        px[at] = kRed;
        px[at + 1] = kGreen;
        px[at + 2] = kBlue;
      }
      px[at + 3] = static_cast<uint8_t>((hits * 255 + total / 2) / total);
    }
  }
  return px;
}

constexpr std::array<uint8_t, kWindowIconBytes> kPixels = draw();

}  // namespace

std::span<const uint8_t, kWindowIconBytes> window_icon_rgba() { return kPixels; }

}  // namespace tavrine
