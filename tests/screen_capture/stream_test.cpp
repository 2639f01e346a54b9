// The H.264 screen stream through the bridge's C interface against the
// simulated screen, checked with ffprobe/ffmpeg.
#include "screen_capture/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sim/sim_capture.h"
#include "screen_capture/bridge.h"
#include "screen_capture/screen_capture.h"
#include "screen_capture/timings_guard.h"
#include "support/sim_mac.h"
#include "support/support.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::SimMac;

namespace {

struct Unit {
  std::vector<uint8_t> bytes;
  bool key;
  // Its sample's presentation time on the capture's clock: the callback runs on the capture's thread
  // right after the sample it encodes.
  std::chrono::nanoseconds pts{};
};

// What one stream's callback received.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Unit> units;
  bool request_key_in_cb = false;

  // No stream may call back into a collector that is gone, even after a failed assertion.
  ~Collector() { mac_stream_stop(); }

  static void cb(const uint8_t* bytes, ssize_t len, int32_t key, void* ctx) {
    auto* c = static_cast<Collector*>(ctx);
    {
      std::lock_guard lock(c->mu);
      c->units.push_back({std::vector<uint8_t>(bytes, bytes + len), key == 1,
                          std::chrono::nanoseconds(platform::sim::last_sample_pts_ns())});
    }
    c->cv.notify_all();
    if (c->request_key_in_cb) mac_stream_keyframe();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return units.size();
  }
  // Waits until at least n units arrived; false after `limit`.
  bool wait_for(size_t n, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return units.size() >= n; });
  }
  std::vector<Unit> snapshot() {
    std::lock_guard lock(mu);
    return units;
  }
};

// NAL unit types in order, split at start codes; runs of one slice type (a
// frame may come in several slices) count once.
std::vector<int> nal_types(const Unit& u) {
  std::vector<int> out;
  const auto& b = u.bytes;
  for (size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      int t = b[i + 4] & 0x1f;
      if (out.empty() || out.back() != t || (t != 1 && t != 5)) out.push_back(t);
    }
  return out;
}

json screen(double w, double h, double scale, bool motion) {
  return {{"permissions", {{"screen_recording", true}}},
          {"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, w, h}}, {"scale", scale}, {"motion", motion}}}},
          {"apps",
           json::parse(R"([{"pid": 10, "windows": [{"id": 1, "frame": [20, 20, 100, 80], "color": "#30c060"}]}])")}};
}

void move_window(SimMac& mac, double x) {
  mac.edit([&](json& w) { w["apps"][0]["windows"][0]["frame"][0] = x; });
}

// Waits until the capture has handed the stream `n` more samples (idle ones
// included) and each one's callback has returned: long enough for a frame
// that should not come to have shown.
bool samples_pass(int n = 3) {
  for (int i = 0; i < n; ++i) {
    int64_t seen = platform::sim::last_sample_pts_ns();
    if (!testsupport::wait_until([&] { return platform::sim::last_sample_pts_ns() > seen; })) return false;
  }
  return true;
}

// Sends fd 2 to a file that can be read while it is being written.
struct StderrFile {
  testsupport::TempDir dir;
  std::string path = (dir / "stderr").string();
  int saved = ::dup(STDERR_FILENO);
  StderrFile() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  std::string text() const { return testsupport::read_file(path); }
};

// Stops the stream, then puts the timings back.
struct StreamGuard {
  TimingsGuard timings;
  ~StreamGuard() { mac_stream_stop(); }
};

std::string write_stream(const testsupport::TempDir& dir, const std::vector<Unit>& units) {
  std::string all;
  for (const auto& u : units) all.append(u.bytes.begin(), u.bytes.end());
  auto p = dir / "out.h264";
  testsupport::write_file(p, all);
  return p.string();
}

}  // namespace

TEST(AnnexB, AssemblesParameterSetsAndLengthPrefixedUnits) {
  platform::video::EncodedSample s;
  s.parameter_sets = {{0x67, 1, 2}, {0x68, 3}};
  s.data = {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(screen_capture::annex_b(s, true),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}));
  EXPECT_EQ(screen_capture::annex_b(s, false), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}));
  s.has_format = false;
  EXPECT_EQ(screen_capture::annex_b(s, true), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}));
  // The last length runs past the end: only the units before it.
  s.data = {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 1};
  EXPECT_EQ(screen_capture::annex_b(s, false), (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
  // A zero length ends the walk; a trailing partial prefix is ignored.
  s.data = {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(screen_capture::annex_b(s, false), (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
  s.data = {0, 0, 0, 1, 0x41, 0, 0};
  EXPECT_EQ(screen_capture::annex_b(s, false), (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
  s.data = {};
  EXPECT_TRUE(screen_capture::annex_b(s, false).empty());
}

TEST(Stream, VideoSizeIsEvenAndNeverUpscaled) {
  struct Case {
    double w, h, scale;
    int32_t edge;
    int32_t want_w, want_h;
  } cases[] = {
      {1512, 982, 2, 1280, 1280, 832},  {1920, 1080, 1, 1280, 1280, 720}, {1920, 1080, 1, 4000, 1920, 1080},
      {1440, 900, 2, 2880, 2880, 1800}, {1366, 768, 1, 1000, 1000, 562},  {333, 201, 1, 4000, 334, 202},
  };
  StreamGuard guard;
  SimMac mac;
  for (auto& c : cases) {
    mac.set(screen(c.w, c.h, c.scale, false));
    Collector col;
    int32_t wh[2] = {-1, -1};
    ASSERT_EQ(mac_stream_start(30, c.edge, 2000000, Collector::cb, &col, wh), 0);
    EXPECT_EQ(wh[0], c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(wh[1], c.want_h) << c.w << "x" << c.h;
    mac_stream_stop();
  }
  // The main display, not the first listed.
  json world = screen(1920, 1080, 1, false);
  world["displays"] = {{{"id", 3}, {"frame", {-1000, 0, 1000, 500}}}, world["displays"][0]};
  mac.set(world);
  Collector col;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(30, 4000, 2000000, Collector::cb, &col, wh), 0);
  EXPECT_EQ(wh[0], 1920);
  mac_stream_stop();
}

TEST(Stream, ThreeSecondsDecodeAsMainProfileWithoutBFrames) {
  StreamGuard guard;
  SimMac mac(screen(1280, 720, 1, true));
  Collector col;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(30, 640, 1500000, Collector::cb, &col, wh), 0);
  EXPECT_EQ(wh[0], 640);
  EXPECT_EQ(wh[1], 360);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(col.wait_for(90, 2 * testsupport::kWaitLimit));  // three seconds of moving screen
  mac_stream_stop();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto units = col.snapshot();
  EXPECT_LE(static_cast<double>(units.size()), 30 * seconds + 5);  // at most fps frames a second
  // The first is a forced key frame with SPS and PPS before its slice.
  ASSERT_TRUE(units[0].key);
  EXPECT_EQ(nal_types(units[0]), (std::vector<int>{7, 8, 5}));
  for (size_t i = 1; i < units.size(); ++i) {
    if (units[i].key) {
      EXPECT_EQ(nal_types(units[i]), (std::vector<int>{7, 8, 5})) << i;
    } else {
      EXPECT_EQ(nal_types(units[i]), (std::vector<int>{1})) << i;
    }
  }

  testsupport::TempDir dir;
  auto file = write_stream(dir, units);
  auto probe = testsupport::run_program(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=codec_name,profile,width,height,has_b_frames,nb_read_frames", "-of", "json", file});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = json::parse(probe.out)["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "Main");
  EXPECT_EQ(s["width"], 640);
  EXPECT_EQ(s["height"], 360);
  EXPECT_EQ(s["has_b_frames"], 0);
  EXPECT_EQ(s["nb_read_frames"], std::to_string(units.size()));

  auto frames = testsupport::run_program(
      {"ffprobe", "-v", "error", "-show_entries", "frame=pict_type,key_frame", "-of", "json", file});
  ASSERT_EQ(frames.exit_code, 0) << frames.err;
  auto list = json::parse(frames.out)["frames"];
  ASSERT_EQ(list.size(), units.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_NE(list[i]["pict_type"], "B");
    EXPECT_EQ(list[i]["key_frame"] == 1, units[i].key) << i;
  }

  auto decode = testsupport::run_program({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
}

TEST(Stream, KeyFrameRequestsAreServedByTheNextEncodedFrame) {
  StreamGuard guard;
  SimMac mac(screen(640, 360, 1, false));
  Collector col;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(60, 640, 1000000, Collector::cb, &col, wh), 0);
  ASSERT_TRUE(col.wait_for(1));
  ASSERT_TRUE(samples_pass());
  EXPECT_EQ(col.count(), 1u) << "a still screen encodes nothing more";

  // Several requests on a still screen: nothing until the screen changes, then one key frame.
  mac_stream_keyframe();
  mac_stream_keyframe();
  mac_stream_keyframe();
  ASSERT_TRUE(samples_pass());
  EXPECT_EQ(col.count(), 1u);
  move_window(mac, 60);
  ASSERT_TRUE(col.wait_for(2));
  ASSERT_TRUE(samples_pass());
  move_window(mac, 100);
  ASSERT_TRUE(col.wait_for(3));
  ASSERT_TRUE(samples_pass());
  auto units = col.snapshot();
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].key);
  EXPECT_TRUE(units[1].key);
  EXPECT_FALSE(units[2].key);
  EXPECT_EQ(nal_types(units[2]), (std::vector<int>{1}));
  mac_stream_stop();
}

TEST(Stream, ZeroFpsCapturesOnceASecond) {
  StreamGuard guard;
  SimMac mac(screen(320, 240, 1, true));
  Collector col;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(0, 320, 500000, Collector::cb, &col, wh), 0);
  ASSERT_TRUE(col.wait_for(2));
  mac_stream_stop();
  // On the capture's clock: when the test sees each frame depends on how busy the machine is.
  auto units = col.snapshot();
  EXPECT_GE(units[1].pts - units[0].pts, 900ms) << "no faster than once a second";
  EXPECT_LE(units.size(), 3u);
}

TEST(Stream, StartFailuresGiveCodesAndLines) {
  StreamGuard guard;
  auto with = [](json w, const char* fault, json f) {
    w["faults"][fault] = std::move(f);
    return w;
  };
  json base = screen(640, 360, 1, true);
  json not_granted = base;
  not_granted.erase("permissions");
  json no_display = base;
  no_display["displays"] = json::array();
  struct Case {
    json world;
    int32_t code;
    std::string line;
  } cases[] = {
      {not_granted, 3, "vornik-agent stream start: The user declined TCCs for application, window, display capture\n"},
      {with(base, "content", {{"error", "no content"}}), 3, "vornik-agent stream start: no content\n"},
      {no_display, 1, ""},
      {with(base, "encoder", {{"error", "no session"}}), 2, ""},
      {with(base, "add_output", {{"error", "no output"}}), 3, "vornik-agent stream start: no output\n"},
      {with(base, "stream_start", {{"error", "did not start"}}), 3, "vornik-agent stream start: did not start\n"},
  };
  SimMac mac;
  for (auto& c : cases) {
    mac.set(c.world);
    Collector col;
    int32_t wh[2] = {-1, -1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &col, wh), c.code) << c.world;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(wh[0], -1);
    mac_stream_keyframe();  // no stream: nothing happens
    mac_stream_stop();      // returns at once
    // Nothing of the failed start reaches its callback while a good stream runs.
    mac.set(base);
    Collector probe;
    ASSERT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &probe, wh), 0);
    ASSERT_TRUE(probe.wait_for(3));
    mac_stream_stop();
    EXPECT_EQ(col.count(), 0u) << c.world;
  }
}

TEST(Stream, LateStartLeavesNothingBehind) {
  StreamGuard guard;
  screen_capture::timings().stream_start = 150ms;
  json world = screen(640, 360, 1, true);
  world["faults"]["stream_start"] = {{"delay_ms", 450}};
  SimMac mac(world);
  Collector col;
  int32_t wh[2] = {-1, -1};
  testing::internal::CaptureStderr();
  EXPECT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &col, wh), 3);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(col.count(), 0u) << "cb is never called for a start that returned non-zero";
  EXPECT_EQ(wh[0], -1);

  // The slot stayed empty and a new start works (under the normal limit: on a busy machine a good start
  // can take longer than the short one).
  screen_capture::timings().stream_start = screen_capture::Timings{}.stream_start;
  mac.edit([](json& w) { w.erase("faults"); });
  Collector next;
  ASSERT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &next, wh), 0);
  EXPECT_TRUE(next.wait_for(3));
  mac_stream_stop();
  EXPECT_EQ(col.count(), 0u);
}

TEST(Stream, StartWhileRunningStopsTheOldStream) {
  StreamGuard guard;
  SimMac mac(screen(640, 360, 1, true));
  Collector a, b;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &a, wh), 0);
  ASSERT_TRUE(a.wait_for(3));
  ASSERT_EQ(mac_stream_start(30, 320, 1000000, Collector::cb, &b, wh), 0);
  size_t a_count = a.count();
  ASSERT_TRUE(b.wait_for(3));
  EXPECT_EQ(a.count(), a_count);
  EXPECT_TRUE(b.snapshot()[0].key);
  mac_stream_stop();
  mac_stream_stop();  // twice: the second returns at once
  size_t b_count = b.count();

  // Stop, then start again; the stopped stream gets nothing more meanwhile.
  Collector c;
  ASSERT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &c, wh), 0);
  EXPECT_TRUE(c.wait_for(3));
  EXPECT_TRUE(c.snapshot()[0].key);
  EXPECT_EQ(b.count(), b_count);
  mac_stream_stop();  // before `c` goes
}

TEST(Stream, StopTearsDownWhenTheCaptureDoesNotAnswer) {
  StreamGuard guard;
  screen_capture::timings().stream_stop = 100ms;
  json world = screen(640, 360, 1, true);
  world["faults"]["stream_stop"] = {{"delay_ms", 10000}};
  SimMac mac(world);
  Collector col;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(60, 640, 1000000, Collector::cb, &col, wh), 0);
  ASSERT_TRUE(col.wait_for(3));
  auto t0 = std::chrono::steady_clock::now();
  mac_stream_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "waited for the capture's 10 s stop";
  // The capture still delivers samples for a while; none reach cb.
  size_t n = col.count();
  ASSERT_TRUE(samples_pass(5));
  EXPECT_EQ(col.count(), n);
}

TEST(Stream, KeyFrameRequestFromInsideTheCallbackDuringStop) {
  StreamGuard guard;
  SimMac mac(screen(640, 360, 1, true));
  Collector col;
  col.request_key_in_cb = true;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(60, 640, 1000000, Collector::cb, &col, wh), 0);
  ASSERT_TRUE(col.wait_for(5));
  auto before = col.snapshot();
  mac_stream_stop();  // must not deadlock with cb's requests
  // Every frame answers the previous request. Frames encoded after stop emptied
  // the slot may be delta frames: a request then finds no stream.
  for (const auto& u : before) EXPECT_TRUE(u.key);
}

TEST(Stream, SystemStopWritesItsLine) {
  StreamGuard guard;
  json world = screen(640, 360, 1, true);
  world["faults"]["stream_runtime"] = {{"after_ms", 200}, {"error", "The display was disconnected."}};
  SimMac mac(world);
  Collector col;
  int32_t wh[2];
  const std::string line = "vornik-agent stream stopped: The display was disconnected.\n";
  std::string said;
  {
    StderrFile err;
    ASSERT_EQ(mac_stream_start(30, 640, 1000000, Collector::cb, &col, wh), 0);
    testsupport::wait_until([&] { return (said = err.text()) == line; });
  }
  EXPECT_EQ(said, line);
  // The capture's thread wrote the line as it ended: no sample, so no frame, comes after it.
  size_t n = col.count();
  EXPECT_GE(n, 1u);
  mac_stream_keyframe();
  EXPECT_EQ(col.count(), n);
  mac_stream_stop();
}
