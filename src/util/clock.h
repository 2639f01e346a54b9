// The wall clock as the wire and the state files carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
inline uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

}  // namespace util
