// CoreGraphics display services: the main display's identity and geometry.
#pragma once

#include <cstdint>

namespace platform {

// A rectangle in global screen points (CGRect), origin at the top left of the main display.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// CGMainDisplayID.
uint32_t main_display_id();
// CGDisplayBounds: the display's rectangle in global points; all zero for an unknown display.
Rect display_bounds(uint32_t display_id);
// CGDisplayPixelsWide / CGDisplayPixelsHigh; 0 for an unknown display.
uint64_t display_pixels_wide(uint32_t display_id);
uint64_t display_pixels_high(uint32_t display_id);

}  // namespace platform
