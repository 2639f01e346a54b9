// Display and window screenshots as JPEG.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/capture.h"

namespace screen_capture {

enum class SnapshotError : int32_t { noDisplays = 1, invalidIndex = 2, captureFailed = 3, encodeFailed = 4 };
enum class ShotError : int32_t { noWindow = 2, captureFailed = 3, encodeFailed = 4 };

struct Shot {
  std::vector<uint8_t> data;  // JPEG
  int64_t width = 0, height = 0;
  platform::Rect frame;  // window shots: the window's frame in points
};

std::expected<Shot, std::variant<SnapshotError, platform::capture::SysError>> snapshot_impl(
    int32_t display_idx, const std::optional<std::string>& bundle_id, int32_t max_width, double quality);
std::expected<Shot, std::variant<ShotError, platform::capture::SysError>> window_shot(int32_t pid, platform::Rect want,
                                                                                      int32_t max_edge, double quality);

// Which candidate window a window shot takes: index into `frames`, nullopt when empty.
std::optional<size_t> choose_window(const std::vector<platform::Rect>& frames, platform::Rect want);
platform::Rect normalized(platform::Rect r);

}  // namespace screen_capture
