// Time limits counted from an instant, without wrapping.
#pragma once

#include <chrono>
#include <optional>

namespace util {

// `from` plus `limit`, or none when the sum does not fit the clock: a limit
// that large means no limit. A negative limit counts as zero.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::milliseconds limit, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
  using std::chrono::milliseconds;
  if (limit.count() < 0) limit = milliseconds(0);
  // The room left on the clock, rounded down to whole milliseconds, so the sum
  // below never overflows the clock's finer unit.
  const auto room = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::time_point::max() - from);
  if (limit >= room) return std::nullopt;
  return from + limit;
}

}  // namespace util
