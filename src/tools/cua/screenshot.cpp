#include "tools/cua/screenshot.h"

#include "screen_capture/screen_capture.h"

namespace tools::cua::screenshot {

std::string ScreenshotError::text() const {
  switch (v.index()) {
    case 0:
      return "no displays available";
    case 1:
      return "invalid display index";
    case 2:
      return "ScreenCaptureKit capture failed — most likely the user has not granted Screen Recording permission to "
             "vornik-agent. Open System Settings → Privacy & Security → Screen Recording and toggle vornik-agent on, "
             "then re-run.";
    case 3:
      return "JPEG encode failed";
    default:
      return "the native bridge reported an unknown error (" + std::to_string(std::get<OtherCode>(v).code) + ")";
  }
}

std::expected<Screenshot, ScreenshotError> capture(int32_t display, const std::optional<std::string>& bundle_id,
                                                   int32_t max_width, double quality) {
  const char* bundle = nullptr;
  if (bundle_id && !bundle_id->empty()) {
    if (bundle_id->find('\0') != std::string::npos)
      return std::unexpected(ScreenshotError{ScreenshotError::OtherCode{0}});
    bundle = bundle_id->c_str();
  }
  uint8_t* buf = nullptr;
  ssize_t len = 0;
  int32_t w = 0, h = 0;
  int32_t code = mac_screenshot(display, bundle, max_width, quality, &buf, &len, &w, &h);
  if (code == 0) {
    if (!buf || len <= 0) {
      if (buf) mac_free(buf);
      return std::unexpected(ScreenshotError{ScreenshotError::OtherCode{0}});
    }
    Screenshot shot{std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)), w, h};
    mac_free(buf);
    return shot;
  }
  if (buf) mac_free(buf);
  switch (code) {
    case 1:
      return std::unexpected(ScreenshotError{ScreenshotError::NoDisplays{}});
    case 2:
      return std::unexpected(ScreenshotError{ScreenshotError::InvalidIndex{}});
    case 3:
      return std::unexpected(ScreenshotError{ScreenshotError::CaptureFailed{}});
    case 4:
      return std::unexpected(ScreenshotError{ScreenshotError::EncodeFailed{}});
    default:
      return std::unexpected(ScreenshotError{ScreenshotError::OtherCode{code}});
  }
}

}  // namespace tools::cua::screenshot
