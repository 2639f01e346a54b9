#include "platform/sim/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::sim {
namespace {

Paint scaled(const Rect& r, const Rect& area, double sx, double sy, uint32_t rgb) {
  return Paint{std::llround((r.x - area.x) * sx), std::llround((r.y - area.y) * sy),
               std::llround((r.x + r.w - area.x) * sx), std::llround((r.y + r.h - area.y) * sy), rgb};
}

uint32_t darker(uint32_t c) {
  uint32_t r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
  return ((r * 3 / 4) << 16) | ((g * 3 / 4) << 8) | (b * 3 / 4);
}

void title_bar(std::vector<Paint>& out, const Paint& p, uint32_t color, double sy) {
  int64_t bar = std::max<int64_t>(1, std::llround(22 * sy));
  out.push_back(p);
  out.push_back(Paint{p.x0, p.y0, p.x1, std::min(p.y1, p.y0 + bar), darker(color)});
}

struct Yuv {
  uint8_t y, u, v;
};
// Full-range BT.601.
Yuv to_yuv(uint32_t rgb) {
  double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return {clamp(0.299 * r + 0.587 * g + 0.114 * b), clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
          clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

struct Clip {
  int64_t x0, y0, x1, y1;
};
std::optional<Clip> clip(const Paint& p, int64_t w, int64_t h) {
  Clip c{std::max<int64_t>(0, p.x0), std::max<int64_t>(0, p.y0), std::min(w, p.x1), std::min(h, p.y1)};
  if (c.x0 >= c.x1 || c.y0 >= c.y1) return std::nullopt;
  return c;
}

}  // namespace

std::vector<Paint> paint_display(const Screen& s, const SimDisplay& d, int64_t width, int64_t height,
                                 const std::optional<std::vector<int32_t>>& apps, bool cursor,
                                 std::optional<int64_t> motion_tick) {
  std::vector<Paint> out;
  double sx = d.frame.w > 0 ? width / d.frame.w : 1, sy = d.frame.h > 0 ? height / d.frame.h : 1;
  // Only the chosen apps' windows show when the filter names apps; the desktop does not.
  out.push_back(Paint{0, 0, width, height, apps ? 0u : d.color});
  auto wanted = [&](const SimApp& a) { return !apps || std::find(apps->begin(), apps->end(), a.pid) != apps->end(); };
  auto paint_app = [&](const SimApp& a) {
    for (auto w = a.windows.rbegin(); w != a.windows.rend(); ++w)
      if (w->on_screen) title_bar(out, scaled(w->frame, d.frame, sx, sy, w->color), w->color, sy);
  };
  for (auto a = s.apps.rbegin(); a != s.apps.rend(); ++a)
    if (a->pid != s.frontmost && wanted(*a)) paint_app(*a);
  for (const auto& a : s.apps)
    if (a.pid == s.frontmost && wanted(a)) paint_app(a);
  if (d.motion && motion_tick) {
    int64_t bw = std::max<int64_t>(8, width / 16);
    int64_t x = (*motion_tick * std::max<int64_t>(1, width / 120)) % std::max<int64_t>(1, width - bw);
    out.push_back(Paint{x, 0, x + bw, height, 0xe04040u + static_cast<uint32_t>((*motion_tick * 7) % 64)});
  }
  if (cursor) {
    Rect c{s.cursor_x, s.cursor_y, 12, 18};
    Paint border = scaled(c, d.frame, sx, sy, 0x000000);
    out.push_back(border);
    out.push_back(Paint{border.x0 + 1, border.y0 + 1, border.x1 - 1, border.y1 - 1, 0xffffff});
  }
  return out;
}

std::vector<Paint> paint_window(const SimWindow& w, int64_t width, int64_t height) {
  std::vector<Paint> out;
  double sy = w.frame.h > 0 ? height / w.frame.h : 1;
  title_bar(out, Paint{0, 0, width, height, w.color}, w.color, sy);
  return out;
}

bool same_paints(const std::vector<Paint>& a, const std::vector<Paint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].x0 != b[i].x0 || a[i].y0 != b[i].y0 || a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 || a[i].rgb != b[i].rgb)
      return false;
  return true;
}

void fill_rgb(capture::PixelBytes& rgb, int64_t w, int64_t h, const std::vector<Paint>& paints) {
  rgb.resize(static_cast<size_t>(w * h * 3));
  // Rows between two paint edges look alike: compose one row per band, then copy it.
  std::vector<int64_t> edges = {0, h};
  for (const auto& p : paints) {
    if (auto c = clip(p, w, h)) {
      edges.push_back(c->y0);
      edges.push_back(c->y1);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<uint8_t> row(static_cast<size_t>(w * 3));
  for (size_t b = 0; b + 1 < edges.size(); ++b) {
    int64_t y0 = edges[b], y1 = edges[b + 1];
    std::fill(row.begin(), row.end(), 0);
    for (const auto& p : paints) {
      auto c = clip(p, w, h);
      if (!c || c->y0 > y0 || c->y1 < y1) continue;
      uint8_t rgb[3] = {static_cast<uint8_t>(p.rgb >> 16), static_cast<uint8_t>(p.rgb >> 8),
                        static_cast<uint8_t>(p.rgb)};
      for (int64_t x = c->x0; x < c->x1; ++x) std::memcpy(&row[x * 3], rgb, 3);
    }
    for (int64_t y = y0; y < y1; ++y) std::memcpy(&rgb[y * w * 3], row.data(), row.size());
  }
}

void fill_420(capture::PixelBuffer& buf, const std::vector<Paint>& paints) {
  int64_t w = buf.width, h = buf.height, cw = w / 2, ch = h / 2;
  buf.luma.resize(static_cast<size_t>(w * h));
  buf.chroma.resize(static_cast<size_t>(cw * ch * 2));
  for (const auto& p : paints) {
    Yuv yuv = to_yuv(p.rgb);
    if (auto c = clip(p, w, h))
      for (int64_t y = c->y0; y < c->y1; ++y) std::memset(&buf.luma[y * w + c->x0], yuv.y, c->x1 - c->x0);
    Paint half{p.x0 / 2, p.y0 / 2, (p.x1 + 1) / 2, (p.y1 + 1) / 2, p.rgb};
    if (auto c = clip(half, cw, ch)) {
      for (int64_t y = c->y0; y < c->y1; ++y) {
        uint8_t* line = &buf.chroma[(y * cw + c->x0) * 2];
        for (int64_t x = 0; x < c->x1 - c->x0; ++x) {
          line[2 * x] = yuv.u;
          line[2 * x + 1] = yuv.v;
        }
      }
    }
  }
}

}  // namespace platform::sim
