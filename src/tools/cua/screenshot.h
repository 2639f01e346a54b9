// A JPEG of one display, optionally only one app's windows, through the
// capture bridge. Blocks until the bridge answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tools::cua::screenshot {

struct Screenshot {
  std::string jpeg;  // the JPEG file's bytes
  int32_t width = 0;
  int32_t height = 0;
};

struct ScreenshotError {
  struct NoDisplays {};
  struct InvalidIndex {};
  struct CaptureFailed {};
  struct EncodeFailed {};
  struct OtherCode {
    int32_t code;
  };
  std::variant<NoDisplays, InvalidIndex, CaptureFailed, EncodeFailed, OtherCode> v;

  std::string text() const;
};

// `bundle_id` none or empty: the whole display. The bridge applies its own
// defaults to a width or quality of 0 or less.
std::expected<Screenshot, ScreenshotError> capture(int32_t display, const std::optional<std::string>& bundle_id,
                                                   int32_t max_width, double quality);

}  // namespace tools::cua::screenshot
