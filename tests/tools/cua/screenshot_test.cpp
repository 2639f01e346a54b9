// Display screenshots through the capture bridge on the simulated Mac,
// checked by decoding the JPEG.
#include "tools/cua/screenshot.h"

#include <gtest/gtest.h>

#include "screen_capture/jpeg_check.h"
#include "support/sim_mac.h"

namespace {

namespace shot = tools::cua::screenshot;
using nlohmann::json;

json shot_world() {
  return json::parse(R"({
    "permissions": {"screen_recording": true},
    "displays": [
      {"id": 2, "frame": [1440, 0, 800, 600], "scale": 1.0, "color": "#102030"},
      {"id": 1, "main": true, "frame": [0, 0, 1440, 900], "scale": 2.0, "color": "#204060"}
    ],
    "apps": [
      {"pid": 501, "bundle_id": "com.apple.Notes", "name": "Notes",
       "windows": [{"id": 11, "title": "Notes", "frame": [100, 100, 400, 300], "color": "#f0d060"}]}
    ]
  })");
}

TEST(Capture, DisplayByIndexWithTheBridgesDefaults) {
  testsupport::SimMac mac(shot_world());
  auto s = shot::capture(0, std::nullopt, 0, 0.0);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->width, 1440);
  EXPECT_EQ(s->height, 900);
  auto d = decode_jpeg(reinterpret_cast<const uint8_t*>(s->jpeg.data()), s->jpeg.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1440);
  EXPECT_EQ(d->height, 900);
  EXPECT_TRUE(near_color(d->at(1000, 800), 0x204060));  // desktop
  EXPECT_TRUE(near_color(d->at(300, 300), 0xf0d060));   // the window

  // Index 1 is the next display id; the width limit scales the image.
  auto second = shot::capture(1, "", 400, 0.5);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->width, 400);
  EXPECT_EQ(second->height, 300);
  auto d2 = decode_jpeg(reinterpret_cast<const uint8_t*>(second->jpeg.data()), second->jpeg.size());
  ASSERT_TRUE(d2);
  EXPECT_TRUE(near_color(d2->at(200, 150), 0x102030));
}

TEST(Capture, OneAppsWindowsOnBlack) {
  testsupport::SimMac mac(shot_world());
  auto s = shot::capture(0, std::string("com.apple.Notes"), 0, 0.9);
  ASSERT_TRUE(s) << s.error().text();
  auto d = decode_jpeg(reinterpret_cast<const uint8_t*>(s->jpeg.data()), s->jpeg.size());
  ASSERT_TRUE(d);
  EXPECT_TRUE(near_color(d->at(300, 300), 0xf0d060));
  EXPECT_TRUE(near_color(d->at(1000, 800), 0x000000));
}

TEST(Capture, ErrorsByBridgeCode) {
  struct Row {
    json world;
    int32_t display;
    std::optional<std::string> bundle;
    std::string text;
  };
  json no_displays = shot_world();
  no_displays["displays"] = json::array();
  json capture_fails = shot_world();
  capture_fails["faults"]["capture"] = {{"error", "declined"}};
  json jpeg_fails = shot_world();
  jpeg_fails["faults"]["jpeg"] = {{"error", "no data"}};
  json not_granted = shot_world();
  not_granted["permissions"]["screen_recording"] = false;
  const std::string capture_text =
      "ScreenCaptureKit capture failed — most likely the user has not granted Screen Recording permission to "
      "vornik-agent. Open System Settings → Privacy & Security → Screen Recording and toggle vornik-agent on, then "
      "re-run.";
  std::vector<Row> rows = {
      {no_displays, 0, std::nullopt, "no displays available"},
      {shot_world(), 5, std::nullopt, "invalid display index"},
      {shot_world(), -1, std::nullopt, "invalid display index"},
      {shot_world(), 0, "com.apple.Safari", "invalid display index"},
      {capture_fails, 0, std::nullopt, capture_text},
      {jpeg_fails, 0, std::nullopt, "JPEG encode failed"},
      {not_granted, 0, std::nullopt, "the native bridge reported an unknown error (99)"},
      // A bundle id with a NUL never reaches the bridge.
      {shot_world(), 0, std::string("com.x\0y", 7), "the native bridge reported an unknown error (0)"},
  };
  testsupport::SimMac mac;
  for (const auto& r : rows) {
    mac.set(r.world);
    auto s = shot::capture(r.display, r.bundle, 0, 0);
    ASSERT_FALSE(s) << r.text;
    EXPECT_EQ(s.error().text(), r.text);
  }
}

}  // namespace
