#include "platform/linux/panel_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

namespace tavrine::linux_shell {
namespace {

using Rgb = std::array<double, 3>;

// An opaque picture: the icon drawn on a panel of one colour.
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> px;
  const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

Picture on_panel(const DecodedImage& icon, Rgb panel) {
  Picture p{static_cast<int>(icon.width), static_cast<int>(icon.height), {}};
  for (size_t i = 0; i < size_t{icon.width} * icon.height; ++i) {
    const double a = icon.rgba[i * 4 + 3] / 255.0;
    Rgb c;
    for (int k = 0; k < 3; ++k) c[k] = icon.rgba[i * 4 + k] * a + panel[k] * (1.0 - a);
    p.px.push_back(c);
  }
  return p;
}

// Halved by averaging 2 x 2 blocks, as a host scales a 44-pixel icon to 22.
Picture halved(const Picture& p) {
  Picture h{p.width / 2, p.height / 2, {}};
  for (int y = 0; y < h.height; ++y) {
    for (int x = 0; x < h.width; ++x) {
      Rgb c{};
      for (int k = 0; k < 3; ++k) {
        c[k] = (p.at(2 * x, 2 * y)[k] + p.at(2 * x + 1, 2 * y)[k] + p.at(2 * x, 2 * y + 1)[k] +
                p.at(2 * x + 1, 2 * y + 1)[k]) / 4.0;
      }
      h.px.push_back(c);
    }
  }
  return h;
}

double luminance(const Rgb& c) {
  double l[3];
  for (int k = 0; k < 3; ++k) {
    const double s = c[k] / 255.0;
    l[k] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}

double contrast(const Rgb& a, const Rgb& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Whether some pixel within `reach` of (x, y) stands out from the panel by at
// least 3:1, the least contrast for graphics that people must make out.
bool stands_out_near(const Picture& p, Rgb panel, int x, int y, int reach) {
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const int px = x + dx, py = y + dy;
      if (px < 0 || py < 0 || px >= p.width || py >= p.height) continue;
      if (contrast(p.at(px, py), panel) >= 3.0) return true;
    }
  }
  return false;
}

DecodedImage glyph(int w, int h, uint8_t grey, const std::function<uint8_t(int, int)>& alpha) {
  DecodedImage g{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) g.rgba.insert(g.rgba.end(), {grey, grey, grey, alpha(x, y)});
  }
  return g;
}

// Bars like the tray's: 5 pixels wide, 2 apart, soft ends.
uint8_t bars(int x, int y, int h) {
  const int col = (x - 2) % 7;
  if (x < 2 || col >= 5) return 0;
  const int half = 8 + 4 * ((x - 2) / 7 % 3);
  const int d = std::abs(2 * y - h) / 2;
  return d < half ? 255 : d == half ? 0x6e : 0;
}

TEST(PanelIcon, TheGlyphStandsOutOnDarkAndLightPanels) {
  struct Case {
    std::string name;
    DecodedImage template_image;
  };
  const Case cases[] = {
      {"bars, black template", glyph(65, 44, 0x00, [](int x, int y) { return bars(x, y, 44); })},
      // A template's colour means nothing: white pixels give the same picture.
      {"bars, white template", glyph(65, 44, 0xFF, [](int x, int y) { return bars(x, y, 44); })},
      {"a line one pixel thin", glyph(40, 44, 0x00, [](int x, int) { return x == 20 ? 255 : 0; })},
      // Touching every edge: the outline goes round it all the same.
      {"a full block", glyph(30, 44, 0x00, [](int, int) { return 255; })},
  };
  const struct {
    const char* name;
    Rgb colour;
  } panels[] = {{"black", {0, 0, 0}},
                {"dark grey", {0x30, 0x30, 0x30}},
                {"light grey", {0xF6, 0xF5, 0xF4}},
                {"white", {0xFF, 0xFF, 0xFF}}};

  for (const Case& c : cases) {
    const DecodedImage icon = panel_icon(c.template_image);
    ASSERT_EQ(icon.rgba.size(), size_t{icon.width} * icon.height * 4) << c.name;
    const int r = static_cast<int>(icon.width - c.template_image.width) / 2;
    ASSERT_GE(r, 1) << c.name;
    ASSERT_EQ(icon.height, c.template_image.height + 2 * r) << c.name;

    // The glyph's edge: its pixels with a neighbour outside it.
    const DecodedImage& t = c.template_image;
    const auto inside = [&](int x, int y) {
      return x >= 0 && y >= 0 && x < static_cast<int>(t.width) && y < static_cast<int>(t.height) &&
             t.rgba[(static_cast<size_t>(y) * t.width + x) * 4 + 3] >= 128;
    };
    std::vector<std::pair<int, int>> edge;
    for (int y = 0; y < static_cast<int>(t.height); ++y) {
      for (int x = 0; x < static_cast<int>(t.width); ++x) {
        if (inside(x, y) && !(inside(x - 1, y) && inside(x + 1, y) && inside(x, y - 1) && inside(x, y + 1))) {
          edge.emplace_back(x + r, y + r);
        }
      }
    }
    ASSERT_FALSE(edge.empty()) << c.name;
    for (const auto& panel : panels) {
      for (int scale : {1, 2}) {
        Picture p = on_panel(icon, panel.colour);
        if (scale == 2) p = halved(p);
        // Everywhere along its edge the glyph can be made out from the panel.
        int lost = 0;
        for (const auto& [x, y] : edge) lost += !stands_out_near(p, panel.colour, x / scale, y / scale, 1);
        EXPECT_EQ(lost, 0) << c.name << " on " << panel.name << " at 1/" << scale << ": "
                           << lost << " of " << edge.size() << " edge pixels blend in";
      }
    }
  }
}

}  // namespace
}  // namespace tavrine::linux_shell
