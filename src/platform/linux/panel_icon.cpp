#include "platform/linux/panel_icon.hpp"

#include <algorithm>
#include <cmath>

namespace tavrine::linux_shell {

namespace {

constexpr uint8_t kFill[3] = {0xFA, 0xF7, 0xF2};     // cream
constexpr uint8_t kOutline[3] = {0x1E, 0x1E, 0x1E};  // charcoal

}  // namespace

DecodedImage panel_icon(const DecodedImage& glyph) {
  // About 1/22 of the height: a host that scales the icon down to a 22-pixel
  // panel still draws a one-pixel outline.
  const int r = std::max(1, static_cast<int>(std::lround(glyph.height / 22.0)));
  const int gw = static_cast<int>(glyph.width), gh = static_cast<int>(glyph.height);
  const auto glyph_alpha = [&](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= gw || y >= gh) return 0;
    return glyph.rgba[(static_cast<size_t>(y) * gw + x) * 4 + 3];
  };

  DecodedImage out;
  out.width = glyph.width + 2 * r;
  out.height = glyph.height + 2 * r;
  out.rgba.assign(size_t{out.width} * out.height * 4, 0);
  const double reach = (r + 0.5) * (r + 0.5);  // a round pen
  for (int y = 0; y < static_cast<int>(out.height); ++y) {
    for (int x = 0; x < static_cast<int>(out.width); ++x) {
      const int gx = x - r, gy = y - r;
      int outline = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          if (dx * dx + dy * dy <= reach) outline = std::max(outline, glyph_alpha(gx + dx, gy + dy));
        }
      }
      // The light glyph over its dark outline, in straight alpha.
      const double f = glyph_alpha(gx, gy) / 255.0, o = outline / 255.0;
      const double a = f + o * (1.0 - f);
      uint8_t* px = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
      if (a <= 0.0) continue;
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<uint8_t>(std::lround((kFill[c] * f + kOutline[c] * o * (1.0 - f)) / a));
      }
      px[3] = static_cast<uint8_t>(std::lround(a * 255.0));
    }
  }
  return out;
}

}  // namespace tavrine::linux_shell
