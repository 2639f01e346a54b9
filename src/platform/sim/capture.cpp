// ScreenCaptureKit stand-in: shareable content and screenshots of the simulated
// screen; the bitmap JPEG encoder through TurboJPEG.
#include "platform/capture.h"

#include <turbojpeg.h>

#include <cmath>
#include <mutex>

#include "platform/sim/render.h"
#include "platform/sim/sim_mac.h"
#include "platform/sim/sim_world.h"

namespace platform::capture {
namespace {

constexpr const char* kErrorType = "SCStreamError";
constexpr const char* kDeclined = "The user declined TCCs for application, window, display capture";

const sim::SimWindow* find_window(const sim::Screen& s, uint32_t id) {
  for (const auto& a : s.apps)
    for (const auto& w : a.windows)
      if (w.id == id) return &w;
  return nullptr;
}

const sim::SimDisplay* find_display(const sim::Screen& s, uint32_t id) {
  for (const auto& d : s.displays)
    if (d.id == id) return &d;
  return nullptr;
}

// The display a window is on: the one holding its centre, else the main one.
std::optional<sim::SimDisplay> display_of(const sim::Screen& s, const Rect& f) {
  double cx = f.x + f.w / 2, cy = f.y + f.h / 2;
  for (const auto& d : s.displays)
    if (cx >= d.frame.x && cx < d.frame.x + d.frame.w && cy >= d.frame.y && cy < d.frame.y + d.frame.h) return d;
  return sim::main_display(s.displays);
}

// The last composed picture, kept like a compositor's framebuffer: an unchanged
// screen is not painted again.
struct Framebuffer {
  std::mutex mu;
  std::vector<sim::Paint> paints;
  int64_t width = 0, height = 0;
  std::shared_ptr<const PixelBytes> pixels;
};
Framebuffer& framebuffer() {
  static auto* f = new Framebuffer;  // leaked: late capture tasks may still use it
  return *f;
}

std::shared_ptr<const PixelBytes> compose(const std::vector<sim::Paint>& paints, int64_t w, int64_t h) {
  auto& fb = framebuffer();
  {
    std::lock_guard lock(fb.mu);
    if (fb.pixels && fb.width == w && fb.height == h && sim::same_paints(fb.paints, paints)) return fb.pixels;
  }
  auto px = std::make_shared<PixelBytes>();
  sim::fill_rgb(*px, w, h, paints);
  std::lock_guard lock(fb.mu);
  fb.paints = paints;
  fb.width = w;
  fb.height = h;
  fb.pixels = px;
  return px;
}

}  // namespace

std::expected<Content, SysError> shareable_content(Query q) {
  auto f = sim::fault("content");
  sim::delay(f);
  if (f.error) return std::unexpected(SysError{kErrorType, *f.error});
  if (!sim::read_fresh().value("/permissions/screen_recording"_json_pointer, false))
    return std::unexpected(SysError{kErrorType, kDeclined});
  auto s = sim::screen();
  Content c;
  for (const auto& d : s.displays)
    c.displays.push_back(Display{d.id, static_cast<int64_t>(d.frame.w), static_cast<int64_t>(d.frame.h)});
  for (const auto& a : s.apps) {
    App app{a.pid, a.bundle_id.value_or("")};
    c.apps.push_back(app);
    for (const auto& w : a.windows)
      if (q == Query::plain || w.on_screen) c.windows.push_back(Window{w.id, w.frame, w.layer, app});
  }
  return c;
}

float point_pixel_scale(const Filter& f) {
  auto s = sim::screen();
  if (f.kind == Filter::Kind::window) {
    if (const auto* w = find_window(s, f.window_id))
      if (auto d = display_of(s, w->frame)) return static_cast<float>(d->scale);
    return 1;
  }
  const auto* d = find_display(s, f.display_id);
  return d ? static_cast<float>(d->scale) : 1;
}

std::expected<Image, SysError> capture_image(const Filter& f, const ShotConfig& c) {
  auto fault = sim::fault("capture");
  sim::delay(fault);
  if (fault.error) return std::unexpected(SysError{kErrorType, *fault.error});
  if (c.width <= 0 || c.height <= 0 || c.width > 16384 || c.height > 16384)
    return std::unexpected(SysError{kErrorType, "The stream configuration is invalid."});
  auto s = sim::screen();
  Image img;
  img.width = static_cast<int>(c.width);
  img.height = static_cast<int>(c.height);
  if (f.kind == Filter::Kind::window) {
    const auto* w = find_window(s, f.window_id);
    if (!w) return std::unexpected(SysError{kErrorType, "The window is no longer available."});
    img.pixels = compose(sim::paint_window(*w, c.width, c.height), c.width, c.height);
    return img;
  }
  const auto* d = find_display(s, f.display_id);
  if (!d) return std::unexpected(SysError{kErrorType, "The display is no longer available."});
  std::optional<std::vector<int32_t>> only;
  if (f.kind == Filter::Kind::display_including_apps) {
    only.emplace();
    for (const auto& a : f.apps) only->push_back(a.pid);
  }
  img.pixels =
      compose(sim::paint_display(s, *d, c.width, c.height, only, c.shows_cursor, std::nullopt), c.width, c.height);
  return img;
}

std::optional<std::vector<uint8_t>> jpeg(const Image& img, double compression) {
  if (sim::fault("jpeg").error) return std::nullopt;
  if (img.width <= 0 || img.height <= 0 || img.size() < static_cast<size_t>(img.width) * img.height * 3)
    return std::nullopt;
  tjhandle h = tjInitCompress();
  if (!h) return std::nullopt;
  int quality = static_cast<int>(std::clamp(std::lround(compression * 100), 1L, 100L));
  unsigned char* out = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(h, img.rgb(), img.width, 0, img.height, TJPF_RGB, &out, &len, TJSAMP_420, quality, 0);
  std::optional<std::vector<uint8_t>> data;
  if (rc == 0 && out && len > 0) data.emplace(out, out + len);
  tjFree(out);
  tjDestroy(h);
  return data;
}

}  // namespace platform::capture
