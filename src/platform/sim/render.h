// Paints the simulated screen: displays, windows and the cursor, as RGB images
// for screenshots and as bi-planar 4:2:0 frames for capture streams.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/sim/sim_mac.h"

namespace platform::sim {

// One filled rectangle in output pixels.
struct Paint {
  int64_t x0, y0, x1, y1;  // half-open
  uint32_t rgb;
};

// The rectangles that draw the region `area` (points) of the screen into a
// width × height image, bottom first. `apps` limits the windows to those pids.
std::vector<Paint> paint_display(const Screen& s, const SimDisplay& d, int64_t width, int64_t height,
                                 const std::optional<std::vector<int32_t>>& apps, bool cursor,
                                 std::optional<int64_t> motion_tick);
// One window alone, filling the image.
std::vector<Paint> paint_window(const SimWindow& w, int64_t width, int64_t height);

void fill_rgb(capture::PixelBytes& rgb, int64_t width, int64_t height, const std::vector<Paint>& paints);
bool same_paints(const std::vector<Paint>& a, const std::vector<Paint>& b);
void fill_420(capture::PixelBuffer& buf, const std::vector<Paint>& paints);

}  // namespace platform::sim
