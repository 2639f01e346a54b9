// Key frames forced by time: at least every 4 s of presentation time, also
// after a still screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/sim/sim_capture.h"
#include "screen_capture/screen_capture.h"
#include "support/sim_mac.h"
#include "support/support.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Keys {
  // Each frame's kind and presentation time on the capture's clock: the encoder keys by that clock, and
  // the callback runs on the capture's thread right after the sample it encodes.
  struct Frame {
    bool key;
    std::chrono::nanoseconds pts;
  };
  std::mutex mu;
  std::vector<Frame> frames;
  // No stream may call back into a collector that is gone, even after a failed assertion.
  ~Keys() { mac_stream_stop(); }

  static void cb(const uint8_t*, ssize_t, int32_t key, void* ctx) {
    auto* k = static_cast<Keys*>(ctx);
    std::lock_guard lock(k->mu);
    k->frames.push_back({key == 1, std::chrono::nanoseconds(platform::sim::last_sample_pts_ns())});
  }
  std::vector<Frame> get() {
    std::lock_guard lock(mu);
    return frames;
  }
  size_t count(bool keys_only = false) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [&](auto& f) { return f.key || !keys_only; }));
  }
};

json world(bool motion) {
  return json::parse(R"({"permissions": {"screen_recording": true},
    "displays": [{"id": 1, "frame": [0, 0, 320, 240], "motion": )" +
                     std::string(motion ? "true" : "false") + R"(}],
    "apps": [{"pid": 1, "windows": [{"id": 1, "frame": [10, 10, 100, 100]}]}]})");
}

}  // namespace

TEST(StreamSlow, KeyFrameAtLeastEveryFourSeconds) {
  testsupport::SimMac mac(world(true));
  Keys k;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(10, 320, 300000, Keys::cb, &k, wh), 0);
  // The first frame, then about 4 s and 8 s later. Frames keep coming while the test looks, so the key
  // frames are checked on what arrived, however many: a loaded machine may see a fourth.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return k.count(true) >= 3 && k.count() >= 60; }, 2 * testsupport::kWaitLimit));
  mac_stream_stop();
  auto frames = k.get();
  ASSERT_GE(frames.size(), 60u);
  std::vector<Keys::Frame> keys;
  for (auto& f : frames)
    if (f.key) keys.push_back(f);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_TRUE(frames[0].key);
  for (size_t i = 1; i < keys.size(); ++i) {
    // On the capture's clock: at 4 s, not before; not a whole interval late (8 s). A busy machine only
    // skips samples, so the first one after 4 s may come late by a little.
    EXPECT_GE(keys[i].pts - keys[i - 1].pts, 4s) << i;
    EXPECT_LT(keys[i].pts - keys[i - 1].pts, 6s) << i;
  }
}

TEST(StreamSlow, ChangeAfterAStillScreenOfMoreThanFourSecondsIsAKeyFrame) {
  testsupport::SimMac mac(world(false));
  auto move = [&](double x) { mac.edit([&](json& w) { w["apps"][0]["windows"][0]["frame"][0] = x; }); };
  Keys k;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(30, 320, 300000, Keys::cb, &k, wh), 0);
  // A still screen encodes nothing after its first frame: each wait is for at least the frames the test
  // caused, and what came is checked after the stream has stopped.
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() >= 1; }));
  move(40);  // soon after the first key frame: a delta frame
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() >= 2; }));
  // The stillness under test, on the capture's own clock (the encoder's): more than 4 s of samples.
  int64_t still_from = platform::sim::last_sample_pts_ns();
  ASSERT_TRUE(
      testsupport::wait_until([&] { return platform::sim::last_sample_pts_ns() - still_from > 4'300'000'000; }));
  move(80);  // after more than 4 s of stillness: a key frame
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() >= 3; }));
  mac_stream_stop();
  auto frames = k.get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].key);
  // The first change comes well within the interval (on the capture's clock): no key frame. Should a
  // loaded machine hold it back past 4 s, it must be one.
  EXPECT_EQ(frames[1].key, frames[1].pts - frames[0].pts >= 4s) << (frames[1].pts - frames[0].pts).count() << " ns";
  EXPECT_GT(frames[2].pts - frames[1].pts, 4s);
  EXPECT_TRUE(frames[2].key);
}
