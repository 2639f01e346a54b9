// Measurement hooks of the simulated capture stream (benchmarks only).
#pragma once

#include <cstdint>

namespace platform::sim {

// Presentation time (steady clock, ns) of the last sample any capture stream delivered.
int64_t last_sample_pts_ns();

}  // namespace platform::sim
