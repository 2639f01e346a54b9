// ScreenCaptureKit (shareable content, filters, screenshots, capture streams) and
// the bitmap JPEG encoder. Every call here may block; the bridge makes them from
// its own detached tasks, never from a caller with a time limit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace platform::capture {

// An error of the system: its type's unqualified name and its description.
struct SysError {
  std::string type;
  std::string description;
};

struct Display {  // SCDisplay
  uint32_t id = 0;
  int64_t width = 0, height = 0;  // points
};
struct App {  // SCRunningApplication
  int32_t pid = 0;
  std::string bundle_id;
};
struct Window {  // SCWindow
  uint32_t id = 0;
  Rect frame;
  int64_t layer = 0;
  std::optional<App> owner;
};
struct Content {  // SCShareableContent
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::vector<App> apps;
};

// The plain query (every window), or desktop windows kept and on-screen windows only.
enum class Query { plain, on_screen_with_desktop };
std::expected<Content, SysError> shareable_content(Query q);

// SCContentFilter.
struct Filter {
  enum class Kind { display, display_including_apps, window } kind = Kind::display;
  uint32_t display_id = 0;
  std::vector<App> apps;   // display_including_apps
  uint32_t window_id = 0;  // window
};
// pointPixelScale.
float point_pixel_scale(const Filter& f);

// SCStreamConfiguration for one screenshot.
struct ShotConfig {
  int64_t width = 0, height = 0;  // pixels
  bool shows_cursor = true;
  bool ignore_shadows_single_window = false;
};
// Bytes that are not zeroed on resize: captures overwrite every pixel anyway.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PixelBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// A captured image (CGImage), 8-bit RGB, rows packed. Immutable once made, so
// images of an unchanged screen may share their pixels.
struct Image {
  int width = 0, height = 0;
  std::shared_ptr<const PixelBytes> pixels;
  const uint8_t* rgb() const { return pixels ? pixels->data() : nullptr; }
  size_t size() const { return pixels ? pixels->size() : 0; }
};
// SCScreenshotManager captureImageWithFilter:configuration:.
std::expected<Image, SysError> capture_image(const Filter& f, const ShotConfig& c);

// NSBitmapImageRep representationUsingType:JPEG with the compression factor
// (0…1); nullopt when no data comes back.
std::optional<std::vector<uint8_t>> jpeg(const Image& img, double compression);

// CMTime; timescale 0 is the invalid time.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
};

constexpr uint32_t kPixelFormat420f = 0x34323066;  // '420f'

// A captured frame (CVPixelBuffer): bi-planar 4:2:0, 8 bits, full range.
struct PixelBuffer {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;    // width × height
  std::vector<uint8_t> chroma;  // interleaved Cb Cr, (width / 2) × (height / 2) pairs
};

// SCStreamFrameInfoStatus values.
enum FrameStatus : int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One CMSampleBuffer as the stream output receives it.
struct Sample {
  bool screen = true;                   // SCStreamOutputTypeScreen (else audio)
  std::optional<int64_t> frame_status;  // the first attachment dictionary's status, if any
  std::shared_ptr<const PixelBuffer> image;
  MediaTime pts;
};

struct StreamConfig {
  int64_t width = 0, height = 0;
  MediaTime minimum_frame_interval;
  uint32_t pixel_format = kPixelFormat420f;
  bool shows_cursor = false;
  int queue_depth = 4;
};

struct Stream;  // SCStream

// SCStream initWithFilter:configuration:delegate:. `did_stop` is the delegate's
// stream:didStopWithError:, called on a system thread.
std::shared_ptr<Stream> create_stream(const Filter& f, const StreamConfig& c,
                                      std::function<void(const SysError&)> did_stop);
// addStreamOutput:type:screen sampleHandlerQueue:. Samples reach `on_sample` one
// at a time on the stream's serial queue (thread).
std::optional<SysError> add_output(Stream& s, std::function<void(const Sample&)> on_sample);
// startCaptureWithCompletionHandler:, waited for.
std::optional<SysError> start_capture(Stream& s);
// stopCaptureWithCompletionHandler:, waited for (may take long when the system does not answer).
std::optional<SysError> stop_capture(Stream& s);

}  // namespace platform::capture
