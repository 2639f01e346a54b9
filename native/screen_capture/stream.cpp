#include "screen_capture/stream.h"

#include <algorithm>
#include <mutex>

#include "platform/display.h"
#include "screen_capture/bridge.h"

namespace screen_capture {
namespace cap = platform::capture;
namespace video = platform::video;
namespace {

// The single current-stream slot. Its lock is held only to read, fill or empty
// the slot and to set a key-frame request: never across a wait, the encoder's
// flush or cb.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Streamer> current;
};
Slot& slot() {
  static auto* s = new Slot;  // leaked: late start tasks may still reach it
  return *s;
}

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void start_line(const cap::SysError& e) { write_stderr_line("vornik-agent stream start: " + e.description); }

}  // namespace

std::vector<uint8_t> annex_b(const video::EncodedSample& sample, bool key) {
  std::vector<uint8_t> out;
  out.reserve(sample.data.size() + 64);
  if (key && sample.has_format)
    for (const auto& ps : sample.parameter_sets) {
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), ps.begin(), ps.end());
    }
  const auto& d = sample.data;
  size_t total = d.size(), o = 0;
  while (o + 4 <= total) {
    size_t n = (size_t{d[o]} << 24) | (size_t{d[o + 1]} << 16) | (size_t{d[o + 2]} << 8) | d[o + 3];
    if (n == 0 || o + 4 + n > total) break;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), d.begin() + static_cast<ptrdiff_t>(o + 4), d.begin() + static_cast<ptrdiff_t>(o + 4 + n));
    o += 4 + n;
  }
  return out;
}

std::pair<int32_t, int32_t> video_size(int64_t width_pt, int64_t height_pt, double scale, int32_t max_edge) {
  double pw = width_pt * scale, ph = height_pt * scale;
  double g = std::min(max_edge / std::max(pw, ph), 1.0);
  return {static_cast<int32_t>(2 * round_half_away(pw * g / 2)), static_cast<int32_t>(2 * round_half_away(ph * g / 2))};
}

bool Streamer::make_encoder(int32_t fps, int32_t bitrate) {
  auto s = video::create_h264(width, height, /*low_latency_rate_control=*/true);
  if (!s) return false;
  // A property the encoder refuses is left at its default.
  video::set_property(*s, video::Property::real_time, true);
  video::set_property(*s, video::Property::profile_level_h264_main_auto, true);
  video::set_property(*s, video::Property::allow_frame_reordering, false);
  video::set_property(*s, video::Property::average_bit_rate, bitrate);
  video::set_property(*s, video::Property::expected_frame_rate, fps);
  video::set_property(*s, video::Property::max_key_frame_interval_duration, 4.0);
  video::prepare(*s);
  session = std::move(s);
  return true;
}

void Streamer::on_sample(const cap::Sample& sample) {
  if (!sample.screen || !live.load() || !session || !sample.image) return;
  if (sample.frame_status && *sample.frame_status != cap::FrameStatus::complete) return;
  // Consumed only by a frame that is actually handed to the encoder.
  bool key = want_key.exchange(false);
  std::weak_ptr<Streamer> weak = weak_from_this();
  video::encode_frame(*session, *sample.image, sample.pts, key,
                      [weak](int32_t status, const video::EncodedSample* out) {
                        if (auto self = weak.lock()) self->emit(status, out);
                      });
}

void Streamer::emit(int32_t status, const video::EncodedSample* sample) {
  if (status != 0 || !sample) return;
  bool key = !(sample->not_sync && *sample->not_sync);
  auto bytes = annex_b(*sample, key);
  static const uint8_t kNothing = 0;
  cb(bytes.empty() ? &kNothing : bytes.data(), static_cast<ssize_t>(bytes.size()), key ? 1 : 0, ctx);
}

}  // namespace screen_capture

using namespace screen_capture;

extern "C" void mac_stream_stop(void) {
  std::shared_ptr<Streamer> s;
  {
    std::lock_guard lock(slot().mu);
    s = std::move(slot().current);
  }
  if (!s) return;
  if (s->stream) {
    auto cells = std::make_shared<Cells<bool>>();
    run_blocking(cells, timings().stream_stop, [stream = s->stream](Cells<bool>& c) {
      cap::stop_capture(*stream);  // an error in stopping changes nothing
      c.done();
    });
  }
  // Whether or not the capture answered: pending frames still reach cb, then the encoder goes.
  if (s->session) {
    video::complete_frames(*s->session);
    video::invalidate(*s->session);
  }
}

extern "C" void mac_stream_keyframe(void) {
  std::lock_guard lock(slot().mu);
  if (slot().current) slot().current->want_key.store(true);
}

extern "C" int32_t mac_stream_start(int32_t fps, int32_t max_edge, int32_t bitrate, mac_frame_cb cb, void* ctx,
                                    int32_t* out_wh) {
  mac_stream_stop();
  using Size = std::pair<int32_t, int32_t>;
  auto cells = std::make_shared<Cells<Size>>();
  bool in_time = run_blocking(cells, timings().stream_start, [=](Cells<Size>& c) {
    auto finish = [&](int32_t code) {
      c.publish(std::nullopt, code);
      c.done();
    };
    auto content = cap::shareable_content(cap::Query::on_screen_with_desktop);
    if (!content) {
      start_line(content.error());
      return finish(3);
    }
    uint32_t main_id = platform::main_display_id();
    const cap::Display* display = nullptr;
    for (const auto& d : content->displays)
      if (d.id == main_id) {
        display = &d;
        break;
      }
    if (!display && !content->displays.empty()) display = &content->displays.front();
    if (!display) return finish(1);

    cap::Filter filter{.kind = cap::Filter::Kind::display, .display_id = display->id};
    auto [w, h] = video_size(display->width, display->height, cap::point_pixel_scale(filter), max_edge);
    auto streamer = std::make_shared<Streamer>(cb, ctx, w, h);
    if (!streamer->make_encoder(fps, bitrate)) return finish(2);

    cap::StreamConfig config{.width = w,
                             .height = h,
                             .minimum_frame_interval = {1, std::max(fps, 1)},
                             .pixel_format = cap::kPixelFormat420f,
                             .shows_cursor = false,
                             .queue_depth = 4};
    auto stream = cap::create_stream(filter, config, [](const cap::SysError& e) {
      write_stderr_line("vornik-agent stream stopped: " + e.description);
    });
    std::weak_ptr<Streamer> weak = streamer;
    if (auto err = cap::add_output(*stream, [weak](const cap::Sample& sample) {
          if (auto self = weak.lock()) self->on_sample(sample);
        })) {
      start_line(*err);
      return finish(3);
    }
    if (auto err = cap::start_capture(*stream)) {
      start_line(*err);
      return finish(3);
    }

    std::shared_ptr<Streamer> old;
    {
      std::lock_guard lock(c.mu);
      if (!c.abandoned) {
        streamer->stream = stream;
        {
          std::lock_guard slot_lock(slot().mu);
          old = std::exchange(slot().current, streamer);
        }
        streamer->live.store(true);
        c.result = Size{w, h};
        c.status.store(0);
        c.finished = true;
      }
    }
    if (!c.finished) {
      // The caller has returned 3: leave nothing behind.
      cap::stop_capture(*stream);
      video::invalidate(*streamer->session);
    }
    c.done();
  });
  if (!in_time) return 3;
  if (int32_t code = cells->status.load()) return code;
  if (!cells->result) return 3;
  out_wh[0] = cells->result->first;
  out_wh[1] = cells->result->second;
  return 0;
}
