#pragma once
// Where the HUD and the floating microphone button go on the screen.
#include <cstdint>

#include "platform/shell.hpp"

namespace tavrine {

// A logical length times a scale, as whole pixels: truncated toward zero,
// saturated at the 32-bit range, NaN as 0.
int32_t to_i32(double v);

// The HUD centred on the work area, its bottom edge a margin above the work area's bottom.
PhysicalPosition hud_position(const MonitorInfo& monitor);
// The button in the work area's bottom-right corner, a margin from both edges.
PhysicalPosition mic_default_position(const MonitorInfo& monitor);

void show_hud(const ShellHandle& app);
void place_hud(const ShellHandle& app);
void place_mic_window(const ShellHandle& app);

}  // namespace tavrine
