// Display and window screenshots through the bridge's C interface against the
// simulated Mac: codes, JPEG sizes, window choice, faults and time-outs.
#include "screen_capture/shots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "screen_capture/bridge.h"
#include "screen_capture/jpeg_check.h"
#include "screen_capture/screen_capture.h"
#include "screen_capture/timings_guard.h"
#include "support/sim_mac.h"

using nlohmann::json;
using testsupport::SimMac;

namespace {

struct Out {
  uint8_t* buf = nullptr;
  ssize_t len = -1;
  int32_t w = -1, h = -1;
  double frame[4] = {-1, -1, -1, -1};
  ~Out() { mac_free(buf); }
  bool untouched() const { return !buf && len == -1 && w == -1 && h == -1 && frame[0] == -1 && frame[3] == -1; }
  std::optional<Decoded> decode() const { return decode_jpeg(buf, static_cast<size_t>(len)); }
  std::vector<uint8_t> bytes() const { return {buf, buf + len}; }
};

int32_t screenshot(Out& o, int32_t idx = 0, const char* bundle = nullptr, int32_t max_width = 0, double q = 0) {
  return mac_screenshot(idx, bundle, max_width, q, &o.buf, &o.len, &o.w, &o.h);
}

int32_t window(Out& o, int32_t pid, double x = 0, double y = 0, double w = 0, double h = 0, int32_t edge = 0,
               double q = 0) {
  return mac_window_shot(pid, x, y, w, h, edge, q, &o.buf, &o.len, &o.w, &o.h, o.frame);
}

json display(uint32_t id, double w, double h, double scale = 1, bool main = false) {
  return {{"id", id}, {"main", main}, {"frame", {0, 0, w, h}}, {"scale", scale}, {"color", "#204060"}};
}

json with(json world, const char* fault, json f) {
  world["faults"][fault] = std::move(f);
  return world;
}

json granted(json world) {
  world["permissions"] = {{"screen_recording", true}};
  return world;
}

json win(uint32_t id, double x, double y, double w, double h, std::string color = "#f0d060") {
  return {{"id", id}, {"frame", {x, y, w, h}}, {"color", color}};
}

}  // namespace

TEST(DisplayShot, SizesFollowMaxWidthAndNeverExceedPoints) {
  struct Case {
    double dw, dh, scale;
    int32_t max_width;
    int32_t want_w, want_h;
  } cases[] = {
      {2560, 1440, 2, 1600, 1600, 900}, {1512, 982, 2, 1600, 1512, 982},     {1512, 982, 2, 0, 1512, 982},
      {2560, 1440, 1, 0, 1600, 900},    {2560, 1440, 2, 100000, 2560, 1440}, {1000, 3, 1, 100, 100, 1},
      {1000, 1005, 1, 500, 500, 503},   {1001, 1001, 1, 500, 500, 500},      {2880, 1800, 2, -5, 1600, 1000},
  };
  SimMac mac;
  for (auto& c : cases) {
    mac.set(granted({{"displays", {display(1, c.dw, c.dh, c.scale)}}}));
    Out o;
    ASSERT_EQ(screenshot(o, 0, nullptr, c.max_width), 0);
    EXPECT_EQ(o.w, c.want_w) << c.dw << "x" << c.dh << " " << c.max_width;
    EXPECT_EQ(o.h, c.want_h) << c.dw << "x" << c.dh << " " << c.max_width;
    auto d = o.decode();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.want_w);
    EXPECT_EQ(d->height, c.want_h);
  }
}

TEST(DisplayShot, DisplaysAreSortedByIdAndIndexesChecked) {
  SimMac mac(granted({{"displays", {display(5, 800, 600), display(2, 640, 480, 1, true)}}}));
  Out a, b, c, d;
  ASSERT_EQ(screenshot(a, 0), 0);
  EXPECT_EQ(std::pair(a.w, a.h), std::pair(640, 480));
  ASSERT_EQ(screenshot(b, 1), 0);
  EXPECT_EQ(std::pair(b.w, b.h), std::pair(800, 600));
  EXPECT_EQ(screenshot(c, 2), 2);
  EXPECT_TRUE(c.untouched());
  EXPECT_EQ(screenshot(d, -1), 2);
  EXPECT_TRUE(d.untouched());

  mac.set(granted({{"displays", json::array()}}));
  Out e;
  EXPECT_EQ(screenshot(e, 0), 1);
  EXPECT_TRUE(e.untouched());
}

TEST(DisplayShot, FailuresGiveTheirCodesAndTheErrorLine) {
  struct Case {
    json world;
    int32_t code;
    std::string line;
  } cases[] = {
      {json::object(), 99,
       "vornik-agent ScreenCapture: snapshot raised SCStreamError: The user declined TCCs for application, window, "
       "display capture\n"},
      {granted({{"faults", {{"content", {{"error", "boom"}}}}}}), 99,
       "vornik-agent ScreenCapture: snapshot raised SCStreamError: boom\n"},
      {granted({{"faults", {{"capture", {{"error", "no frame"}}}}}}), 3, ""},
      {granted({{"faults", {{"jpeg", {{"error", "no data"}}}}}}), 4, ""},
      {granted({{"apps", {{{"pid", 9}, {"bundle_id", "com.example.a"}}}}}), 0, ""},
  };
  SimMac mac;
  for (auto& c : cases) {
    mac.set(c.world);
    Out o;
    testing::internal::CaptureStderr();
    // With apps running but not the one named, the code is the bad index's.
    const char* bundle = c.world.contains("apps") ? "com.example.missing" : nullptr;
    EXPECT_EQ(screenshot(o, 0, bundle), c.code == 0 ? 2 : c.code) << c.world;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.world;
    EXPECT_TRUE(o.untouched());
  }
}

TEST(DisplayShot, BundleFilterAndCursor) {
  json world = granted(
      {{"displays", {display(1, 400, 300)}},
       {"cursor", {390, 10}},
       {"frontmost", 2},
       {"apps",
        {{{"pid", 1}, {"bundle_id", "com.example.one"}, {"windows", {win(1, 20, 40, 100, 100, "#f0d060")}}},
         {{"pid", 2}, {"bundle_id", "com.example.two"}, {"windows", {win(2, 200, 40, 100, 100, "#30c060")}}}}}});
  SimMac mac(world);
  Out whole, empty_id, one;
  ASSERT_EQ(screenshot(whole, 0, nullptr, 0, 0.9), 0);
  ASSERT_EQ(screenshot(empty_id, 0, "", 0, 0.9), 0);
  EXPECT_EQ(whole.bytes(), empty_id.bytes());
  auto d = whole.decode();
  ASSERT_TRUE(d);
  EXPECT_TRUE(near_color(d->at(5, 290), 0x204060));   // desktop
  EXPECT_TRUE(near_color(d->at(60, 100), 0xf0d060));  // window of app one
  EXPECT_TRUE(near_color(d->at(250, 100), 0x30c060));
  EXPECT_TRUE(near_color(d->at(394, 18), 0xffffff));  // the cursor shows

  ASSERT_EQ(screenshot(one, 0, "com.example.one", 0, 0.9), 0);
  auto o = one.decode();
  ASSERT_TRUE(o);
  EXPECT_TRUE(near_color(o->at(60, 100), 0xf0d060));
  EXPECT_TRUE(near_color(o->at(250, 100), 0x000000));  // other apps and the desktop are left out
  EXPECT_TRUE(near_color(o->at(5, 290), 0x000000));
}

TEST(DisplayShot, QualityIsSettled) {
  SimMac mac(granted({{"displays", {display(1, 320, 200)}}}));
  auto shot = [](double q) {
    Out o;
    EXPECT_EQ(screenshot(o, 0, nullptr, 0, q), 0);
    return o.bytes();
  };
  EXPECT_EQ(shot(0), shot(0.72));
  EXPECT_EQ(shot(-2), shot(0.72));
  EXPECT_EQ(shot(std::nan("")), shot(0.72));
  EXPECT_EQ(shot(3), shot(1.0));
  EXPECT_EQ(shot(0.01), shot(0.05));
  EXPECT_NE(shot(0.3), shot(0.9));
}

TEST(WindowShot, SizesFollowMaxEdgeAndPixelScale) {
  struct Case {
    double ww, wh, scale;
    int32_t edge;
    int32_t want_w, want_h;
  } cases[] = {
      {1200, 800, 2, 1440, 1440, 960}, {600, 400, 2, 1440, 1200, 800}, {1200, 800, 2, 0, 1440, 960},
      {41, 41, 1, 1440, 41, 41},       {3000, 50, 1, 100, 100, 2},     {900, 1800, 1, 600, 300, 600},
      {500, 300, 2, -1, 1000, 600},
  };
  SimMac mac;
  for (auto& c : cases) {
    mac.set(granted({{"displays", {display(1, 4000, 3000, c.scale)}},
                     {"apps", {{{"pid", 42}, {"windows", {win(1, 10, 10, c.ww, c.wh)}}}}}}));
    Out o;
    ASSERT_EQ(window(o, 42, 0, 0, 0, 0, c.edge), 0);
    EXPECT_EQ(std::pair(o.w, o.h), std::pair(c.want_w, c.want_h)) << c.ww << "x" << c.wh << " @" << c.scale;
    auto d = o.decode();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::pair(d->width, d->height), std::pair(c.want_w, c.want_h));
    EXPECT_EQ(std::vector<double>(o.frame, o.frame + 4), (std::vector<double>{10, 10, c.ww, c.wh}));
  }
}

TEST(WindowShot, ChoosesAmongCandidates) {
  json windows = {
      {{"id", 1}, {"frame", {0, 0, 40, 500}}},                 // exactly 40 wide: not a candidate
      {{"id", 2}, {"frame", {0, 0, 500, 40}}},                 // exactly 40 tall
      {{"id", 3}, {"frame", {0, 0, 900, 900}}, {"layer", 3}},  // not layer 0
      {{"id", 4}, {"frame", {0, 0, 900, 900}}, {"on_screen", false}},
      win(5, 100, 100, 400, 300, "#ff0000"),
      win(6, 300, 100, 400, 300, "#00ff00"),
      win(7, 50, 50, 200, 600, "#0000ff"),  // same area as 5 and 6 is 120000 = 200*600
  };
  json world = granted(
      {{"displays", {display(1, 2000, 1200)}},
       {"apps", {{{"pid", 42}, {"windows", windows}}, {{"pid", 43}, {"windows", {win(9, 0, 0, 1500, 1000)}}}}}});
  SimMac mac(world);
  struct Case {
    double x, y, w, h;
    std::vector<double> frame;
  } cases[] = {
      {0, 0, 0, 0, {100, 100, 400, 300}},  // largest: equal areas keep the first
      {100, 100, 400, 300, {100, 100, 400, 300}},
      {300, 100, 400, 300, {300, 100, 400, 300}},
      {300, 100, 400, 9999, {300, 100, 400, 300}},  // the height plays no part
      {200, 100, 400, 300, {100, 100, 400, 300}},   // a tie keeps the window listed first
      {50, 50, 200, 0, {50, 50, 200, 600}},
      {250, 50, -200, 600, {50, 50, 200, 600}},  // a negative width is normalised
      {0, 0, -0.0, 5, {100, 100, 400, 300}},
  };
  for (auto& c : cases) {
    Out o;
    ASSERT_EQ(window(o, 42, c.x, c.y, c.w, c.h, 0, 0.9), 0);
    EXPECT_EQ(std::vector<double>(o.frame, o.frame + 4), c.frame) << c.x << "," << c.y << "," << c.w;
  }
  // The chosen window's own pixels, without cursor or other windows.
  mac.edit([](json& w) { w["cursor"] = {310, 200}; });
  Out o;
  ASSERT_EQ(window(o, 42, 300, 100, 400, 300, 0, 0.9), 0);
  auto d = o.decode();
  ASSERT_TRUE(d);
  EXPECT_TRUE(near_color(d->at(20, 150), 0x00ff00));
  EXPECT_TRUE(near_color(d->at(10, 100), 0x00ff00));

  Out none;
  EXPECT_EQ(window(none, 44), 2);
  EXPECT_TRUE(none.untouched());
  mac.set(granted({{"apps", {{{"pid", 42}, {"windows", {windows[0], windows[1], windows[2], windows[3]}}}}}}));
  EXPECT_EQ(window(none, 42), 2);
  EXPECT_TRUE(none.untouched());
}

TEST(WindowShot, FailuresAndQuality) {
  json base = {{"apps", {{{"pid", 42}, {"windows", {win(1, 10, 10, 300, 200)}}}}}};
  struct Case {
    json world;
    int32_t code;
  } cases[] = {
      {base, 3},  // not granted: the content query fails
      {granted(with(base, "content", {{"error", "boom"}})), 3},
      {granted(with(base, "capture", {{"error", "boom"}})), 3},
      {granted(with(base, "jpeg", {{"error", "boom"}})), 4},
  };
  SimMac mac;
  for (auto& c : cases) {
    mac.set(c.world);
    Out o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(window(o, 42), c.code) << c.world;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(o.untouched());
  }
  mac.set(granted(base));
  auto shot = [](double q) {
    Out o;
    EXPECT_EQ(window(o, 42, 0, 0, 0, 0, 0, q), 0);
    return o.bytes();
  };
  EXPECT_EQ(shot(0), shot(0.7));
  EXPECT_EQ(shot(-1), shot(0.7));
  EXPECT_EQ(shot(std::nan("")), shot(0.7));
  EXPECT_EQ(shot(5), shot(1.0));
  EXPECT_EQ(shot(0.001), shot(0.05));
}

TEST(WindowShot, LateResultIsDiscarded) {
  TimingsGuard guard;
  screen_capture::timings().window_shot = std::chrono::milliseconds(100);
  SimMac mac(granted(
      with({{"apps", {{{"pid", 42}, {"windows", {win(1, 10, 10, 300, 200)}}}}}}, "capture", {{"delay_ms", 10000}})));
  auto t0 = std::chrono::steady_clock::now();
  {
    Out o;
    EXPECT_EQ(window(o, 42), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << "waited for the 10 s capture";
    // The caller's variables go out of scope here; the late task must not touch them.
  }
  Out kept;
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10500));  // the late result lands meanwhile
  EXPECT_TRUE(kept.untouched());
  // A display shot has no limit: it waits for the slow capture.
  Out slow;
  EXPECT_EQ(screenshot(slow), 0);
}
