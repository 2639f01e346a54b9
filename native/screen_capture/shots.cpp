#include "screen_capture/shots.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "screen_capture/bridge.h"
#include "screen_capture/screen_capture.h"

namespace screen_capture {
namespace cap = platform::capture;
namespace {

// Copies a finished shot into the caller's out-parameters.
int32_t hand_out(const Shot& s, uint8_t** out_buf, ssize_t* out_len, int32_t* out_w, int32_t* out_h) {
  uint8_t* buf = copy_out(s.data);
  if (!buf) return 99;
  *out_buf = buf;
  *out_len = static_cast<ssize_t>(s.data.size());
  *out_w = static_cast<int32_t>(s.width);
  *out_h = static_cast<int32_t>(s.height);
  return 0;
}

}  // namespace

platform::Rect normalized(platform::Rect r) {
  if (r.w < 0) {
    r.x += r.w;
    r.w = -r.w;
  }
  if (r.h < 0) {
    r.y += r.h;
    r.h = -r.h;
  }
  return r;
}

std::optional<size_t> choose_window(const std::vector<platform::Rect>& frames, platform::Rect want) {
  if (frames.empty()) return std::nullopt;
  want = normalized(want);
  size_t best = 0;
  if (want.w > 0) {
    auto distance = [&](platform::Rect f) {
      f = normalized(f);
      return std::abs(f.x - want.x) + std::abs(f.y - want.y) + std::abs(f.w - want.w);
    };
    double best_d = distance(frames[0]);
    for (size_t i = 1; i < frames.size(); ++i) {
      double d = distance(frames[i]);
      if (d < best_d) best = i, best_d = d;
    }
  } else {
    auto area = [](platform::Rect f) {
      f = normalized(f);
      return f.w * f.h;
    };
    double best_a = area(frames[0]);
    for (size_t i = 1; i < frames.size(); ++i) {
      double a = area(frames[i]);
      if (a > best_a) best = i, best_a = a;
    }
  }
  return best;
}

std::expected<Shot, std::variant<SnapshotError, cap::SysError>> snapshot_impl(
    int32_t display_idx, const std::optional<std::string>& bundle_id, int32_t max_width, double quality) {
  auto content = cap::shareable_content(cap::Query::plain);
  if (!content) return std::unexpected(content.error());
  auto displays = content->displays;
  std::stable_sort(displays.begin(), displays.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (displays.empty()) return std::unexpected(SnapshotError::noDisplays);
  if (display_idx < 0 || static_cast<size_t>(display_idx) >= displays.size())
    return std::unexpected(SnapshotError::invalidIndex);
  const auto& display = displays[static_cast<size_t>(display_idx)];

  if (max_width <= 0) max_width = 1600;
  if (quality > 0) {
    quality = std::clamp(quality, 0.05, 1.0);
  } else {
    quality = 0.72;  // also for NaN
  }

  cap::Filter filter{.kind = cap::Filter::Kind::display, .display_id = display.id};
  if (bundle_id && !bundle_id->empty()) {
    for (const auto& a : content->apps)
      if (a.bundle_id == *bundle_id) filter.apps.push_back(a);
    if (filter.apps.empty()) return std::unexpected(SnapshotError::invalidIndex);
    filter.kind = cap::Filter::Kind::display_including_apps;
  }

  double scale = max_width < display.width ? static_cast<double>(max_width) / display.width : 1.0;
  cap::ShotConfig config{.width = round_half_away(display.width * scale),
                         .height = std::max<int64_t>(1, round_half_away(display.height * scale)),
                         .shows_cursor = true};
  auto image = cap::capture_image(filter, config);
  if (!image) return std::unexpected(SnapshotError::captureFailed);
  auto jpeg = cap::jpeg(*image, quality);
  if (!jpeg) return std::unexpected(SnapshotError::encodeFailed);
  return Shot{std::move(*jpeg), image->width, image->height, {}};
}

std::expected<Shot, std::variant<ShotError, cap::SysError>> window_shot(int32_t pid, platform::Rect want,
                                                                        int32_t max_edge, double quality) {
  auto content = cap::shareable_content(cap::Query::on_screen_with_desktop);
  if (!content) return std::unexpected(content.error());
  std::vector<const cap::Window*> candidates;
  std::vector<platform::Rect> frames;
  for (const auto& w : content->windows) {
    auto f = normalized(w.frame);
    if (w.owner && w.owner->pid == pid && w.layer == 0 && f.w > 40 && f.h > 40) {
      candidates.push_back(&w);
      frames.push_back(w.frame);
    }
  }
  auto pick = choose_window(frames, want);
  if (!pick) return std::unexpected(ShotError::noWindow);
  const cap::Window& window = *candidates[*pick];
  platform::Rect frame = normalized(window.frame);

  cap::Filter filter{.kind = cap::Filter::Kind::window, .window_id = window.id};
  if (max_edge <= 0) max_edge = 1440;
  double scale = std::min(static_cast<double>(max_edge) / std::max(frame.w, frame.h),
                          static_cast<double>(cap::point_pixel_scale(filter)));
  cap::ShotConfig config{.width = std::max<int64_t>(1, round_half_away(frame.w * scale)),
                         .height = std::max<int64_t>(1, round_half_away(frame.h * scale)),
                         .shows_cursor = false,
                         .ignore_shadows_single_window = true};
  auto image = cap::capture_image(filter, config);
  if (!image) return std::unexpected(ShotError::captureFailed);
  if (!(quality > 0)) quality = 0.7;
  quality = std::clamp(quality, 0.05, 1.0);
  auto jpeg = cap::jpeg(*image, quality);
  if (!jpeg) return std::unexpected(ShotError::encodeFailed);
  return Shot{std::move(*jpeg), image->width, image->height, frame};
}

}  // namespace screen_capture

using namespace screen_capture;

extern "C" int32_t mac_screenshot(int32_t display_idx, const char* bundle_id, int32_t max_width, double quality,
                                  uint8_t** out_buf, ssize_t* out_len, int32_t* out_w, int32_t* out_h) {
  std::optional<std::string> id;
  if (bundle_id && *bundle_id) id = bundle_id;
  auto cells = std::make_shared<Cells<Shot>>();
  run_blocking(cells, std::nullopt, [=](Cells<Shot>& c) {
    auto r = snapshot_impl(display_idx, id, max_width, quality);
    if (r) {
      c.publish(std::move(*r), 0);
    } else if (auto* e = std::get_if<SnapshotError>(&r.error())) {
      c.publish(std::nullopt, static_cast<int32_t>(*e));
    } else {
      const auto& sys = std::get<cap::SysError>(r.error());
      write_stderr_line("vornik-agent ScreenCapture: snapshot raised " + sys.type + ": " + sys.description);
      c.publish(std::nullopt, 99);
    }
    c.done();
  });
  if (int32_t code = cells->status.load()) return code;
  if (!cells->result) return 99;
  return hand_out(*cells->result, out_buf, out_len, out_w, out_h);
}

extern "C" int32_t mac_window_shot(int32_t pid, double want_x, double want_y, double want_w, double want_h,
                                   int32_t max_edge, double quality, uint8_t** out_buf, ssize_t* out_len,
                                   int32_t* out_w, int32_t* out_h, double* out_frame) {
  auto cells = std::make_shared<Cells<Shot>>();
  platform::Rect want{want_x, want_y, want_w, want_h};
  bool in_time = run_blocking(cells, timings().window_shot, [=](Cells<Shot>& c) {
    auto r = window_shot(pid, want, max_edge, quality);
    if (r) {
      c.publish(std::move(*r), 0);
    } else if (auto* e = std::get_if<ShotError>(&r.error())) {
      c.publish(std::nullopt, static_cast<int32_t>(*e));
    } else {
      c.publish(std::nullopt, 3);
    }
    c.done();
  });
  if (!in_time) return 5;
  if (int32_t code = cells->status.load()) return code;
  if (!cells->result) return 3;
  const Shot& s = *cells->result;
  int32_t rc = hand_out(s, out_buf, out_len, out_w, out_h);
  if (rc != 0) return 3;
  out_frame[0] = s.frame.x;
  out_frame[1] = s.frame.y;
  out_frame[2] = s.frame.w;
  out_frame[3] = s.frame.h;
  return 0;
}
