// The read's own deadline at its real length: a hung app answers with what
// was read in 5 s and the slow line.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/cua/look_world.h"

namespace {

using namespace looktest;
using Clock = std::chrono::steady_clock;

class SlowLook : public LookTest {};

TEST_F(SlowLook, ReadReturnsSoonAfterFiveSeconds) {
  state::timings() = state::Timings{};  // the real deadline
  json kids = json::array();
  for (int i = 0; i < 40; ++i)
    kids.push_back({{"AXRole", "AXButton"}, {"AXTitle", "s" + std::to_string(i)}, {"delays", {{"AXRole", 250}}}});
  json world = {{"permissions", {{"accessibility", true}}},
                {"apps",
                 {{{"pid", 77},
                   {"bundle_id", "com.example.hung"},
                   {"name", "Hung"},
                   {"windows", {{{"id", 1}, {"title", "Hung"}, {"frame", {0, 0, 400, 300}}}}},
                   {"ax", {{"children", {{{"AXRole", "AXWindow"}, {"window", 1}, {"children", kids}}}}}}}}}};
  load(world);
  auto start = Clock::now();
  auto o = look("Hung");
  auto took = Clock::now() - start;
  ASSERT_TRUE(o.ok) << describe(o);
  std::string text = o.result["state"];
  EXPECT_TRUE(text.ends_with("\n…这个 App 回得很慢，只读到这些（它可能卡住了：等一下再看，或看截图）")) << text;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, 40 * std::chrono::milliseconds(250)) << "the walk stops at the deadline, not at its end";
  // About 20 buttons fit in 5 s; all of them are numbered.
  EXPECT_NE(text.find("[15] button \"s14\""), std::string::npos) << text;
  EXPECT_EQ(text.find("s39"), std::string::npos);
}

}  // namespace
