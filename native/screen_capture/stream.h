// The screen stream: the main display captured and encoded as H.264 Annex-B.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture.h"
#include "platform/video.h"
#include "screen_capture/screen_capture.h"

namespace screen_capture {

// The stream object: output and delegate of one capture stream, owner of its encoder.
struct Streamer : std::enable_shared_from_this<Streamer> {
  const mac_frame_cb cb;
  void* const ctx;
  std::shared_ptr<platform::capture::Stream> stream;  // set once the capture has started
  std::shared_ptr<platform::video::Session> session;  // set by make_encoder
  std::atomic<bool> want_key{true};
  // Samples are encoded only once the start has published the stream, so a
  // start that its caller gave up on never reaches cb.
  std::atomic<bool> live{false};
  const int32_t width, height;

  Streamer() = delete;
  Streamer(mac_frame_cb cb, void* ctx, int32_t width, int32_t height)
      : cb(cb), ctx(ctx), width(width), height(height) {}

  bool make_encoder(int32_t fps, int32_t bitrate);
  void on_sample(const platform::capture::Sample& sample);
  void emit(int32_t status, const platform::video::EncodedSample* sample);
};

// The Annex-B form of one encoded frame: for a key frame its parameter sets,
// then its NAL units, each behind 00 00 00 01.
std::vector<uint8_t> annex_b(const platform::video::EncodedSample& sample, bool key);

// The even video size for a display of `points` at `scale` pixels per point.
std::pair<int32_t, int32_t> video_size(int64_t width_pt, int64_t height_pt, double scale, int32_t max_edge);

}  // namespace screen_capture
