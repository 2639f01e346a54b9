// Decodes the bridge's JPEG output with TurboJPEG for pixel checks.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
};

inline std::optional<Decoded> decode_jpeg(const uint8_t* data, size_t len) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, data, len, &d.width, &d.height, &sub, &cs) != 0) {
    tjDestroy(h);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  int rc = tjDecompress2(h, data, len, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

// Colours survive JPEG only approximately.
inline bool near_color(uint32_t a, uint32_t b, int tol = 28) {
  for (int s : {16, 8, 0}) {
    int x = (a >> s) & 0xff, y = (b >> s) & 0xff;
    if (std::abs(x - y) > tol) return false;
  }
  return true;
}
