#pragma once
// The tray image as a panel shows it. The program's tray image is a template:
// a black glyph on transparency that a Mac tints to its menu bar. Indicator
// hosts on Linux draw an icon as it is, on dark and on light panels alike, so
// the glyph is drawn light with a dark outline, legible on both.
#include <cstdint>

#include "platform/shell.hpp"

namespace tavrine::linux_shell {

// The template's alpha is the glyph; its colours are ignored. The result is as
// large as the template plus the outline on every side, straight (not
// premultiplied) RGBA.
DecodedImage panel_icon(const DecodedImage& glyph);

}  // namespace tavrine::linux_shell
