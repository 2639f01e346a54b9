// The H.264 compression session on libx264: real-time, Main profile, no
// reordering, rate-capped, key frames forced by presentation time since
// frames of a still screen never reach the encoder.
#include "platform/video.h"

extern "C" {
#include <x264.h>
}

#include <climits>
#include <deque>
#include <mutex>

#include "platform/sim/sim_mac.h"

namespace platform::video {
namespace {

constexpr int32_t kInvalidSession = -12903;  // kVTInvalidSessionErr
constexpr int32_t kParameterError = -12902;  // kVTParameterErr
constexpr int32_t kEncodeFailed = -12911;    // kVTVideoEncoderMalfunctionErr

}  // namespace

struct Session {
  std::mutex mu;  // the encoder lock: x264 is not thread-safe
  int32_t width = 0, height = 0;
  bool low_latency = false;
  bool real_time = false, main_profile = false, allow_reordering = true;
  int32_t bit_rate = 0, frame_rate = 0;
  double max_key_interval_s = 0;

  x264_t* enc = nullptr;
  bool invalid = false;
  std::vector<std::vector<uint8_t>> parameter_sets;
  int64_t frame_no = 0;
  std::optional<int64_t> last_key_ns;
  std::deque<OutputHandler> pending;  // handlers of frames inside the encoder, oldest first

  ~Session() {
    if (enc) x264_encoder_close(enc);
  }
};

std::shared_ptr<Session> create_h264(int32_t width, int32_t height, bool low_latency_rate_control) {
  if (sim::fault("encoder").error) return nullptr;
  if (width <= 0 || height <= 0 || width % 2 || height % 2) return nullptr;
  auto s = std::make_shared<Session>();
  s->width = width;
  s->height = height;
  s->low_latency = low_latency_rate_control;
  return s;
}

bool set_property(Session& s, Property p, Value v) {
  std::lock_guard lock(s.mu);
  if (s.invalid) return false;
  switch (p) {
    case Property::real_time:
      if (!std::holds_alternative<bool>(v)) return false;
      s.real_time = std::get<bool>(v);
      return true;
    case Property::profile_level_h264_main_auto:
      if (!std::holds_alternative<bool>(v)) return false;
      s.main_profile = std::get<bool>(v);
      return true;
    case Property::allow_frame_reordering:
      if (!std::holds_alternative<bool>(v)) return false;
      s.allow_reordering = std::get<bool>(v);
      return true;
    case Property::average_bit_rate:
      if (!std::holds_alternative<int32_t>(v) || std::get<int32_t>(v) <= 0) return false;
      s.bit_rate = std::get<int32_t>(v);
      return true;
    case Property::expected_frame_rate:
      if (!std::holds_alternative<int32_t>(v)) return false;
      s.frame_rate = std::get<int32_t>(v);
      return true;
    case Property::max_key_frame_interval_duration:
      if (!std::holds_alternative<double>(v) || std::get<double>(v) < 0) return false;
      s.max_key_interval_s = std::get<double>(v);
      return true;
  }
  return false;
}

bool prepare(Session& s) {
  std::lock_guard lock(s.mu);
  if (s.invalid) return false;
  if (s.enc) return true;
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_NV12;
  p.i_width = s.width;
  p.i_height = s.height;
  p.vui.b_fullrange = 1;
  p.vui.i_colmatrix = 6;  // BT.601, as the frames are converted
  // The expected rate drives rate control; x264 wants a positive one.
  p.i_fps_num = s.frame_rate > 0 ? static_cast<uint32_t>(s.frame_rate) : 1;
  p.i_fps_den = 1;
  p.b_vfr_input = 0;  // 1 would add a frame of delay
  p.i_bframe = 0;     // real-time: no reordering, whatever was asked
  p.b_cabac = s.main_profile ? 1 : 0;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames are forced by time below
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 0;  // parameter sets travel in the format description
  p.b_annexb = 0;          // length-prefixed NAL units, as the system's encoder delivers them
  p.b_aud = 0;
  if (s.bit_rate > 0) {
    int kbps = std::max(1, s.bit_rate / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    // Low-latency rate control: never more than the rate, a buffer of about one frame.
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = std::max(1, kbps / static_cast<int>(p.i_fps_num));
  }
  if (s.main_profile && x264_param_apply_profile(&p, "main") < 0) return false;
  s.enc = x264_encoder_open(&p);
  if (!s.enc) return false;
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(s.enc, &nals, &n) < 0) return false;
  for (int i = 0; i < n; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    if (nals[i].i_payload <= 4) continue;
    s.parameter_sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
  }
  return true;
}

namespace {

// Hands every frame x264 produced to the oldest pending handler. Caller holds s.mu.
void deliver(Session& s, int frame_size, x264_nal_t* nals, int n, const x264_picture_t& out) {
  if (s.pending.empty() || frame_size == 0) return;
  OutputHandler handler = std::move(s.pending.front());
  s.pending.pop_front();
  if (frame_size < 0) {
    handler(kEncodeFailed, nullptr);
    return;
  }
  EncodedSample sample;
  sample.data.reserve(static_cast<size_t>(frame_size));
  for (int i = 0; i < n; ++i)
    sample.data.insert(sample.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  sample.not_sync = !out.b_keyframe;
  sample.parameter_sets = s.parameter_sets;
  if (out.b_keyframe) s.last_key_ns = reinterpret_cast<intptr_t>(out.opaque);
  handler(0, &sample);
}

}  // namespace

int32_t encode_frame(Session& s, const capture::PixelBuffer& image, capture::MediaTime pts, bool force_key_frame,
                     OutputHandler handler) {
  std::lock_guard lock(s.mu);
  if (s.invalid || !s.enc) return kInvalidSession;
  if (image.width != s.width || image.height != s.height) return kParameterError;
  int64_t pts_ns =
      pts.timescale > 0 ? static_cast<int64_t>(static_cast<__int128>(pts.value) * 1000000000 / pts.timescale) : 0;
  bool key = force_key_frame || !s.last_key_ns ||
             (s.max_key_interval_s > 0 && pts_ns - *s.last_key_ns >= static_cast<int64_t>(s.max_key_interval_s * 1e9));
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<uint8_t*>(image.luma.data());
  in.img.i_stride[0] = s.width;
  in.img.plane[1] = const_cast<uint8_t*>(image.chroma.data());
  in.img.i_stride[1] = s.width;
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.i_pts = s.frame_no++;
  in.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(pts_ns));
  s.pending.push_back(std::move(handler));
  x264_nal_t* nals = nullptr;
  int n = 0;
  int size = x264_encoder_encode(s.enc, &nals, &n, &in, &out);
  deliver(s, size, nals, n, out);
  return size < 0 ? kEncodeFailed : 0;
}

void complete_frames(Session& s) {
  std::lock_guard lock(s.mu);
  if (s.invalid || !s.enc) return;
  while (x264_encoder_delayed_frames(s.enc) > 0) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(s.enc, &nals, &n, nullptr, &out);
    if (size < 0) break;
    deliver(s, size, nals, n, out);
  }
}

void invalidate(Session& s) {
  std::lock_guard lock(s.mu);
  if (s.enc) x264_encoder_close(s.enc);
  s.enc = nullptr;
  s.invalid = true;
  s.pending.clear();
}

}  // namespace platform::video
