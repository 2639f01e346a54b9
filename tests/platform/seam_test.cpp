// The platform seam's contract, written only against the seam headers and a
// world file: what the agent may rely on from any implementation of them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "platform/accessibility.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/keychain.h"
#include "platform/screen_recording.h"
#include "platform/workspace.h"
#include "support/sim_mac.h"

namespace {

using nlohmann::json;
namespace ws = platform::workspace;
namespace ax = platform::accessibility;
namespace ev = platform::events;
namespace kc = platform::keychain;

json read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

void write_file(const std::filesystem::path& p, const json& doc) {
  std::ofstream out(p, std::ios::trunc);
  out << doc.dump();
}

// A world that says nothing is a fresh Mac: one main display, no apps,
// nothing granted, an empty Keychain.
TEST(Seam, AnEmptyWorldIsAFreshMac) {
  testsupport::SimMac mac;
  uint32_t main = platform::main_display_id();
  EXPECT_NE(main, 0u);
  auto b = platform::display_bounds(main);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 0);
  EXPECT_GT(b.w, 0);
  EXPECT_GT(b.h, 0);
  EXPECT_GE(platform::display_pixels_wide(main), static_cast<uint64_t>(b.w));
  EXPECT_TRUE(ws::running_apps().empty());
  EXPECT_EQ(ws::frontmost_pid(), std::nullopt);
  EXPECT_EQ(ws::activate(501), std::nullopt);
  EXPECT_FALSE(platform::ax_is_process_trusted());
  EXPECT_FALSE(platform::screen_recording_preflight());
  EXPECT_EQ(kc::copy_generic_password("ai.vornik.agent", "device_token"), std::unexpected(kc::kItemNotFound));
}

TEST(Seam, DisplaysAreFoundByIdWithPixelsAsPointsTimesScale) {
  testsupport::SimMac mac(
      json::object({{"displays",
                     {{{"id", 7}, {"frame", {-1280, 0, 1280, 800}}, {"scale", 1.0}},
                      {{"id", 3}, {"main", true}, {"frame", {0, 0, 1512, 982}}, {"scale", 2.0}}}}}));
  EXPECT_EQ(platform::main_display_id(), 3u);
  auto side = platform::display_bounds(7);
  EXPECT_EQ(side.x, -1280);
  EXPECT_EQ(side.w, 1280);
  EXPECT_EQ(platform::display_pixels_wide(3), 3024u);
  EXPECT_EQ(platform::display_pixels_high(3), 1964u);
  EXPECT_EQ(platform::display_pixels_wide(7), 1280u);
  // An unknown display is all zero, never an error.
  auto none = platform::display_bounds(99);
  EXPECT_EQ(none.w, 0);
  EXPECT_EQ(none.h, 0);
  EXPECT_EQ(platform::display_pixels_wide(99), 0u);
}

TEST(Seam, WorkspaceListsAppsInOrderAndActivationMovesTheFront) {
  testsupport::SimMac mac(json::object({{"apps",
                                         {{{"pid", 501}, {"bundle_id", "com.apple.Notes"}, {"name", "Notes"}},
                                          {{"pid", 502}, {"name", "Helper"}, {"policy", "accessory"}, {"hidden", true}},
                                          {{"pid", 503}, {"bundle_id", "com.example.Locked"}, {"activatable", false}}}},
                                        {"frontmost", 501}}));
  auto apps = ws::running_apps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].pid, 501);
  EXPECT_EQ(apps[0].bundle_id, "com.apple.Notes");
  EXPECT_TRUE(apps[0].active);
  EXPECT_EQ(apps[1].bundle_id, std::nullopt);  // no bundle id is absent, not ""
  EXPECT_EQ(apps[1].policy, ws::ActivationPolicy::accessory);
  EXPECT_TRUE(apps[1].hidden);
  EXPECT_EQ(ws::frontmost_pid(), 501);

  EXPECT_EQ(ws::activate(502), true);
  EXPECT_EQ(ws::frontmost_pid(), 502);
  EXPECT_FALSE(ws::running_apps()[1].hidden);  // activating unhides
  EXPECT_EQ(ws::activate(503), false);         // refused: the front stays
  EXPECT_EQ(ws::frontmost_pid(), 502);
  EXPECT_EQ(ws::activate(999), std::nullopt);  // no such app
}

// Permission checks read the system's current answer every time: a grant made
// while the agent runs is seen by the next check, and a granted request is
// kept for the next process.
TEST(Seam, PermissionChecksSeeTheCurrentAnswer) {
  testsupport::SimMac mac(json::object({{"permissions", {{"accessibility", false}, {"screen_recording", false}}},
                                        {"requests", {{"screen_recording", "grant"}}}}));
  EXPECT_FALSE(platform::ax_is_process_trusted());
  json doc = read_file(mac.file);
  doc["permissions"]["accessibility"] = true;
  write_file(mac.file, doc);
  EXPECT_TRUE(platform::ax_is_process_trusted());

  EXPECT_FALSE(platform::screen_recording_preflight());
  EXPECT_TRUE(platform::screen_recording_request());
  EXPECT_TRUE(platform::screen_recording_preflight());
  EXPECT_EQ(read_file(mac.file)["permissions"]["screen_recording"], true);
}

TEST(Seam, KeychainReadsAnyBytesAndDeletionsOutliveTheProcess) {
  testsupport::SimMac mac(json::object({{"keychain",
                                         {{{"service", "s"}, {"account", "token"}, {"data", "tok-123"}},
                                          {{"service", "s"}, {"account", "bytes"}, {"data_base64", "AP8="}},
                                          {{"service", "s"}, {"account", "locked"}, {"status", -25293}}}}}));
  EXPECT_EQ(kc::copy_generic_password("s", "token"), "tok-123");
  EXPECT_EQ(kc::copy_generic_password("s", "bytes"), std::string("\x00\xFF", 2));
  EXPECT_EQ(kc::copy_generic_password("s", "locked"), std::unexpected(-25293));
  EXPECT_EQ(kc::copy_generic_password("other", "token"), std::unexpected(kc::kItemNotFound));

  EXPECT_EQ(kc::delete_generic_password("s", "token"), kc::kSuccess);
  EXPECT_EQ(kc::copy_generic_password("s", "token"), std::unexpected(kc::kItemNotFound));
  EXPECT_EQ(kc::delete_generic_password("s", "token"), kc::kItemNotFound);
  const json on_disk = read_file(mac.file);
  for (const auto& item : on_disk["keychain"]) EXPECT_NE(item["account"], "token");
}

// Elements follow the Create/Copy rule: the caller owns what it creates or
// copies (elements inside a copied value included) and releases it once.
TEST(Seam, AccessibilityElementsAreOwnedByTheCaller) {
  testsupport::SimMac mac(json::object({{"permissions", {{"accessibility", true}}},
                                        {"apps",
                                         {{{"pid", 501},
                                           {"name", "Notes"},
                                           {"ax",
                                            {{"AXRole", "AXApplication"},
                                             {"children",
                                              {{{"AXRole", "AXButton"}, {"AXTitle", "Send"}, {"actions", {"AXPress"}}},
                                               {{"AXRole", "AXTextArea"},
                                                {"AXValue", "hi"},
                                                {"AXURL", {{"url", "https://example.test/a"}}},
                                                {"settable", {"AXValue"}}}}}}}}}}}));
  ax::Element app = ax::create_application(501);
  ASSERT_NE(app, nullptr);
  ax::Value children;
  ASSERT_EQ(ax::copy_attribute(app, "AXChildren", &children), ax::kSuccess);
  auto* list = std::get_if<std::vector<ax::Value>>(&children.v);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  ax::Element button = ax::retain(std::get<ax::Element>((*list)[0].v));
  ax::Element area = ax::retain(std::get<ax::Element>((*list)[1].v));
  ax::release_value(children);  // the retained elements stay usable

  ax::Value title;
  ASSERT_EQ(ax::copy_attribute(button, "AXTitle", &title), ax::kSuccess);
  EXPECT_EQ(std::get<std::string>(title.v), "Send");
  EXPECT_EQ(ax::perform_action(button, "AXPress"), ax::kSuccess);
  bool settable = true;
  ASSERT_EQ(ax::is_attribute_settable(button, "AXTitle", &settable), ax::kSuccess);
  EXPECT_FALSE(settable);

  ASSERT_EQ(ax::set_attribute(area, "AXValue", ax::Value{std::string("hello")}), ax::kSuccess);
  ax::Value value;
  ASSERT_EQ(ax::copy_attribute(area, "AXValue", &value), ax::kSuccess);
  EXPECT_EQ(std::get<std::string>(value.v), "hello");
  ax::Value missing;
  EXPECT_NE(ax::copy_attribute(area, "AXNoSuchThing", &missing), ax::kSuccess);
  ax::Value url;  // a CFURL comes as its absolute string
  ASSERT_EQ(ax::copy_attribute(area, "AXURL", &url), ax::kSuccess);
  ASSERT_TRUE(std::holds_alternative<ax::Url>(url.v));
  EXPECT_EQ(std::get<ax::Url>(url.v).text, "https://example.test/a");

  ax::release(button);
  ax::release(area);
  ax::release(app);
}

// A posted mouse event moves the pointer, and a new event is located there.
TEST(Seam, PostedMouseEventsMoveThePointer) {
  testsupport::SimMac mac(json::object({{"apps", {{{"pid", 501}, {"name", "Notes"}}}}}));
  ev::Source src = ev::source_create(ev::SourceState::HIDSystem);
  ASSERT_NE(src, nullptr);
  ev::Event move = ev::create_mouse(src, ev::kMouseMoved, {320, 240}, 0);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(ev::location(move).x, 320);
  ev::post_hid(move);
  ev::release(move);

  ev::Event here = ev::create(src);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(ev::location(here).x, 320);
  EXPECT_EQ(ev::location(here).y, 240);
  ev::release(here);

  ev::Event to_app = ev::create_mouse(src, ev::kLeftMouseDown, {10, 20}, 0);
  ev::post_to_pid(501, to_app);
  ev::release(to_app);
  ev::Event after = ev::create(src);
  EXPECT_EQ(ev::location(after).x, 10);
  ev::release(after);
  ev::source_release(src);
}

}  // namespace
