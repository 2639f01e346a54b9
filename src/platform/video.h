// VideoToolbox: the H.264 compression session. A session is safe to use from
// several threads, like the system's; output handlers run on the encoder's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "platform/capture.h"

namespace platform::video {

struct Session;  // VTCompressionSession

// Creates an H.264 session; `low_latency_rate_control` is the encoder specification's
// EnableLowLatencyRateControl. nullptr when it cannot be created.
std::shared_ptr<Session> create_h264(int32_t width, int32_t height, bool low_latency_rate_control);

enum class Property {
  real_time,                        // bool
  profile_level_h264_main_auto,     // bool true selects Main profile, automatic level
  allow_frame_reordering,           // bool
  average_bit_rate,                 // int32, bits per second
  expected_frame_rate,              // int32
  max_key_frame_interval_duration,  // double, seconds
};
using Value = std::variant<bool, int32_t, double>;
// VTSessionSetProperty: false when the encoder refuses the property or value.
bool set_property(Session& s, Property p, Value v);
// VTCompressionSessionPrepareToEncodeFrames.
bool prepare(Session& s);

// One encoded frame (CMSampleBuffer) as the output handler sees it.
struct EncodedSample {
  std::vector<uint8_t> data;                         // NAL units, each behind a 4-byte big-endian length
  std::optional<bool> not_sync;                      // kCMSampleAttachmentKey_NotSync, when attached
  bool has_format = true;                            // a format description is attached
  std::vector<std::vector<uint8_t>> parameter_sets;  // its H.264 parameter sets, SPS then PPS
};
// status 0 with a sample, or a non-zero status (and maybe no sample).
using OutputHandler = std::function<void(int32_t status, const EncodedSample* sample)>;

// VTCompressionSessionEncodeFrameWithOutputHandler; the duration is always invalid.
// Returns non-zero when the frame was not accepted.
int32_t encode_frame(Session& s, const capture::PixelBuffer& image, capture::MediaTime pts, bool force_key_frame,
                     OutputHandler handler);
// VTCompressionSessionCompleteFrames up to the invalid time: all pending frames.
void complete_frames(Session& s);
// VTCompressionSessionInvalidate: later frames are refused.
void invalidate(Session& s);

}  // namespace platform::video
