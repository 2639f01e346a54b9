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
using Clock = std::chrono::steady_clock;

namespace {

struct Keys {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, bool>> frames;
  // No stream may call back into a collector that is gone, even after a failed assertion.
  ~Keys() { mac_stream_stop(); }

  static void cb(const uint8_t*, ssize_t, int32_t key, void* ctx) {
    auto* k = static_cast<Keys*>(ctx);
    std::lock_guard lock(k->mu);
    k->frames.emplace_back(Clock::now(), key == 1);
  }
  std::vector<std::pair<Clock::time_point, bool>> get() {
    std::lock_guard lock(mu);
    return frames;
  }
  size_t count(bool keys_only = false) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [&](auto& f) { return f.second || !keys_only; }));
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
  // The first frame, then about 4 s and 8 s later; the next is not due before 12 s.
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count(true) >= 3 && k.count() >= 60; }, 60s));
  mac_stream_stop();
  auto frames = k.get();
  ASSERT_GE(frames.size(), 60u);
  std::vector<Clock::time_point> keys;
  for (auto& [t, key] : frames)
    if (key) keys.push_back(t);
  ASSERT_EQ(keys.size(), 3u);  // the first frame, then about 4 s and 8 s later
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_GT(keys[i] - keys[i - 1], 3500ms);
    EXPECT_LT(keys[i] - keys[i - 1], 6s);  // not a whole interval late (8 s)
  }
}

TEST(StreamSlow, ChangeAfterAStillScreenOfMoreThanFourSecondsIsAKeyFrame) {
  testsupport::SimMac mac(world(false));
  auto move = [&](double x) { mac.edit([&](json& w) { w["apps"][0]["windows"][0]["frame"][0] = x; }); };
  Keys k;
  int32_t wh[2];
  ASSERT_EQ(mac_stream_start(30, 320, 300000, Keys::cb, &k, wh), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() == 1; }));
  move(40);  // soon after the first key frame: a delta frame
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() == 2; }));
  // The stillness under test, on the capture's own clock (the encoder's): more than 4 s of samples.
  int64_t still_from = platform::sim::last_sample_pts_ns();
  ASSERT_TRUE(
      testsupport::wait_until([&] { return platform::sim::last_sample_pts_ns() - still_from > 4'300'000'000; }, 30s));
  move(80);  // after more than 4 s of stillness: a key frame
  ASSERT_TRUE(testsupport::wait_until([&] { return k.count() == 3; }));
  mac_stream_stop();
  auto frames = k.get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].second);
  EXPECT_FALSE(frames[1].second);
  EXPECT_TRUE(frames[2].second);
}
