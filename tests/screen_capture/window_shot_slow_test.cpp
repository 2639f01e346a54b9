// The window shot's real 8 s limit.
#include <gtest/gtest.h>

#include <thread>

#include "screen_capture/screen_capture.h"
#include "support/sim_mac.h"

TEST(WindowShotSlow, GivesUpAfterEightSeconds) {
  testsupport::SimMac mac(nlohmann::json::parse(R"({
    "permissions": {"screen_recording": true},
    "apps": [{"pid": 42, "windows": [{"id": 1, "frame": [0, 0, 300, 200]}]}],
    "faults": {"capture": {"delay_ms": 11000}}})"));
  uint8_t* buf = nullptr;
  ssize_t len = -1;
  int32_t w = -1, h = -1;
  double frame[4] = {-1, -1, -1, -1};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mac_window_shot(42, 0, 0, 0, 0, 0, 0, &buf, &len, &w, &h, frame), 5);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(8000));
  EXPECT_LT(waited, std::chrono::seconds(11)) << "waited for the 11 s capture";
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(11500));  // the late result lands and is dropped
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(frame[0], -1);
}
