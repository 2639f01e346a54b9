#include "platform/display.h"

#include <cmath>

#include "platform/sim/sim_mac.h"

namespace platform {
namespace {

std::optional<sim::SimDisplay> find(uint32_t id) {
  for (const auto& d : sim::displays())
    if (d.id == id) return d;
  return std::nullopt;
}

}  // namespace

uint32_t main_display_id() {
  auto m = sim::main_display(sim::displays());
  return m ? m->id : 0;
}

Rect display_bounds(uint32_t id) {
  auto d = find(id);
  return d ? d->frame : Rect{};
}

uint64_t display_pixels_wide(uint32_t id) {
  auto d = find(id);
  return d ? static_cast<uint64_t>(std::llround(d->frame.w * d->scale)) : 0;
}

uint64_t display_pixels_high(uint32_t id) {
  auto d = find(id);
  return d ? static_cast<uint64_t>(std::llround(d->frame.h * d->scale)) : 0;
}

}  // namespace platform
