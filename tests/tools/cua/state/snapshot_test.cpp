// The numbered text view of an app (mac:app_state): goldens, limits, the
// deadline, and what seen_elements() keeps.
#include "tools/cua/state/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tools/cua/look_world.h"
#include "util/base64.h"

namespace {

using namespace looktest;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

size_t seen_count(int32_t pid) {
  auto& seen = state::seen_elements();
  std::lock_guard lock(seen.mu);
  auto it = seen.by_pid.find(pid);
  return it == seen.by_pid.end() ? 0 : it->second.elements.size();
}

// An app whose one window holds `children`.
json one_window_app(json children, int32_t pid = 900, std::string name = "Big") {
  return {{"permissions", {{"accessibility", true}, {"screen_recording", true}}},
          {"apps",
           {{{"pid", pid},
             {"bundle_id", "com.example.big"},
             {"name", name},
             {"windows", {{{"id", 1}, {"title", "Big"}, {"frame", {0, 0, 800, 600}}}}},
             {"ax", {{"children", {{{"AXRole", "AXWindow"}, {"window", 1}, {"children", std::move(children)}}}}}}}}}};
}

json buttons(int n, const std::string& label_prefix = "b") {
  json out = json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"AXRole", "AXButton"}, {"AXTitle", label_prefix + std::to_string(i)}, {"actions", {"AXPress"}}});
  return out;
}

class Snapshot : public LookTest {};

TEST_F(Snapshot, WorkedExampleByteForByte) {
  load("notes");
  auto o = look("备忘录", true);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["state"].get<std::string>(), golden("notes"));
  EXPECT_EQ(o.result["app"], "备忘录");
  EXPECT_EQ(o.result["bundle_id"], "com.apple.Notes");
  ASSERT_TRUE(o.result.contains("screenshot")) << o.result.dump();
  EXPECT_EQ(o.result["screenshot"]["format"], "jpeg");
  EXPECT_FALSE(o.result.contains("screenshot_error"));
  // The keys come out sorted.
  std::vector<std::string> keys;
  for (auto& [k, v] : o.result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "bundle_id", "screenshot", "state"}));
  EXPECT_EQ(seen_count(501), 6u);
  json n = note();
  EXPECT_EQ(n["app"], "备忘录");
  EXPECT_EQ(n["what"], "在看");
}

TEST_F(Snapshot, EdgeCasesGolden) {
  load("edge");
  auto o = look("Edge Cases");
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["state"].get<std::string>(), golden("edge")) << o.result["state"].get<std::string>();
  EXPECT_FALSE(o.result.contains("screenshot"));
  EXPECT_FALSE(o.result.contains("screenshot_error"));
}

TEST_F(Snapshot, AppWithoutWindowsAndMenuOfOnlyTheSystemMenu) {
  load(json{
      {"permissions", {{"accessibility", true}}},
      {"apps",
       {{{"pid", 42},
         {"bundle_id", "com.example.empty"},
         {"name", "Empty"},
         {"ax",
          {{"children",
            {{{"AXRole", "AXMenuBar"}, {"children", {{{"AXRole", "AXMenuBarItem"}, {"AXTitle", "Apple"}}}}}}}}}}}}});
  auto o = look("Empty");
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["state"], "Empty（com.example.empty）· 窗口「」\n（没有打开的窗口）");
  EXPECT_EQ(seen_count(42), 0u);
}

TEST_F(Snapshot, LineLimitEndsWithTheCountLine) {
  load(one_window_app(buttons(500)));
  auto o = look("Big");
  ASSERT_TRUE(o.ok) << describe(o);
  auto lines = lines_of(o.result["state"]);
  // Header, window and 418 buttons make 420 lines; the other 82 buttons are counted.
  ASSERT_EQ(lines.size(), 421u);
  EXPECT_EQ(lines[419], "  [418] button \"b417\" (press)");
  EXPECT_EQ(lines[420], "…还有约 82 个元素没列出（滚动，或换个窗口 / 区域再看）");
  EXPECT_EQ(seen_count(900), 419u);
}

TEST_F(Snapshot, CountLineCountsVisitedElementsNotTheirChildren) {
  json kids = buttons(418);
  // Each of these is visited once after the limit; its children are not.
  for (int i = 0; i < 3; ++i) kids.push_back({{"AXRole", "AXGroup"}, {"AXTitle", "g"}, {"children", buttons(5)}});
  load(one_window_app(kids));
  auto lines = lines_of(look("Big").result["state"]);
  EXPECT_EQ(lines.back(), "…还有约 3 个元素没列出（滚动，或换个窗口 / 区域再看）");
}

TEST_F(Snapshot, SizeRuleStopsOnceTheTextPasses14999Bytes) {
  // 80 three-byte characters per label: about 260 bytes a line.
  json kids = json::array();
  std::string label;
  for (int i = 0; i < 80; ++i) label += "长";
  for (int i = 0; i < 100; ++i) kids.push_back({{"AXRole", "AXButton"}, {"AXTitle", label}, {"actions", {"AXPress"}}});
  load(one_window_app(kids));
  auto lines = lines_of(look("Big").result["state"]);
  ASSERT_GE(lines.size(), 3u);
  size_t size = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) size += lines[i].size() + 1;
  size_t last_line = lines[lines.size() - 2].size() + 1;
  EXPECT_GT(size, 14'999u);
  EXPECT_LE(size - last_line, 14'999u);  // the last element passed the bound, the one before did not
  size_t shown = lines.size() - 3;       // header, window and the count line
  EXPECT_EQ(lines.back(), "…还有约 " + std::to_string(100 - shown) + " 个元素没列出（滚动，或换个窗口 / 区域再看）");
  EXPECT_EQ(lines[2], "  [1] button \"" + label + "\" (press)");  // exactly 80: no "…"
}

TEST_F(Snapshot, DepthAbove40IsNeitherWalkedNorCounted) {
  json node = {{"AXRole", "AXButton"}, {"AXTitle", "d45"}};
  for (int d = 44; d >= 1; --d)
    node = {{"AXRole", "AXButton"}, {"AXTitle", "d" + std::to_string(d)}, {"children", {node}}};
  load(one_window_app({node}));
  auto lines = lines_of(look("Big").result["state"]);
  ASSERT_EQ(lines.size(), 42u);  // header, window at depth 0, buttons at depths 1 to 40
  EXPECT_EQ(lines.back(), std::string(80, ' ') + "[40] button \"d40\"");
  EXPECT_EQ(seen_count(900), 41u);
}

TEST_F(Snapshot, SlowAppEndsWithTheSlowLineSoonAfterTheDeadline) {
  state::timings().read_deadline = std::chrono::milliseconds(400);
  json kids = json::array();
  for (int i = 0; i < 30; ++i)
    kids.push_back({{"AXRole", "AXButton"}, {"AXTitle", "s" + std::to_string(i)}, {"delays", {{"AXRole", 60}}}});
  load(one_window_app(kids));
  auto start = Clock::now();
  auto o = look("Big");
  auto took = Clock::now() - start;
  ASSERT_TRUE(o.ok) << describe(o);
  auto lines = lines_of(o.result["state"]);
  EXPECT_EQ(lines.back(), "…这个 App 回得很慢，只读到这些（它可能卡住了：等一下再看，或看截图）");
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(lines.size(), 30u);
  // Elements were cut off, but the slow line is the only last line.
  EXPECT_EQ(o.result["state"].get<std::string>().find("还有约"), std::string::npos);
  EXPECT_EQ(lines[lines.size() - 2].find("…"), std::string::npos);
  // The numbers shown are valid: each one is remembered.
  EXPECT_EQ(seen_count(900), lines.size() - 3 + 1);
}

TEST_F(Snapshot, SecondReadRenumbersAndKeepsTheShotFrame) {
  load("notes");
  ASSERT_TRUE(look("备忘录", true).ok);
  std::optional<state::ShotFrame> first;
  {
    auto& seen = state::seen_elements();
    std::lock_guard lock(seen.mu);
    first = seen.by_pid[501].shot;
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->x, 100);
  EXPECT_EQ(first->width, 900);
  auto again = look("备忘录", false);
  EXPECT_EQ(again.result["state"].get<std::string>(), golden("notes"));
  auto& seen = state::seen_elements();
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.by_pid[501].shot, first);
  EXPECT_EQ(seen.by_pid[501].elements.size(), 6u);
}

TEST_F(Snapshot, ScreenshotFailureIsReportedBesideTheState) {
  json world = fixture("notes");
  world["apps"][0]["windows"][0]["on_screen"] = false;
  load(world);
  auto o = look("备忘录", true);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["screenshot_error"],
            "Failed(\"no_window: 这个 App 现在没有窗口在屏幕上（最小化了，或在别的桌面）\")");
  EXPECT_FALSE(o.result.contains("screenshot"));
}

TEST_F(Snapshot, ReadFailures) {
  json world = fixture("notes");
  world["permissions"]["accessibility"] = false;
  load(world);
  EXPECT_EQ(describe(look("备忘录")), "missing_tcc:accessibility");
  world = fixture("notes");
  world["apps"][0]["ax"] = nullptr;
  load(world);
  EXPECT_EQ(describe(look("备忘录")), "AXUIElementCreateApplication returned null for pid 501");
  load("notes");
  EXPECT_EQ(describe(look("Terminal")),
            "blocked_app: 「Terminal」不能由 Tamo 操作（终端、密码、系统设置、Tamo 自己都不碰）；要用户自己来。");
  EXPECT_EQ(describe(look("Nope")),
            "no_app: 没找到「Nope」这个 App。开着的有：备忘录。没开的用它在访达里的名字（如「备忘录」）或 bundle id。");
}

TEST(Clip, FoldsWhiteSpaceAndCountsScalarValues) {
  struct Row {
    std::string in;
    size_t n;
    std::string want;
  };
  std::vector<Row> rows = {
      {"  a \t\n b  ", 10, "a b"},  {"abc", 3, "abc"}, {"abcd", 3, "abc…"}, {"长长长长", 2, "长长…"}, {"😀😀😀", 2, "😀😀…"},
      {"a\u3000\u00a0b", 5, "a b"}, {"", 5, ""},       {"   ", 5, ""},      {"ab", 0, "…"},
  };
  for (const auto& r : rows) EXPECT_EQ(state::clip(r.in, r.n), r.want) << r.in;
}

TEST_F(Snapshot, LabelOfTakesTheFirstNonBlankInOrder) {
  load(one_window_app({{{"id", "x"},
                        {"AXRole", "AXButton"},
                        {"AXTitle", " "},
                        {"AXDescription", 5},
                        {"AXLabel", "  the label "},
                        {"AXHelp", "help"}}}));
  ASSERT_TRUE(look("Big").ok);
  auto& seen = state::seen_elements();
  tools::cua::ax::AxRef button;
  {
    std::lock_guard lock(seen.mu);
    button = seen.by_pid[900].elements.at(1).clone();
  }
  EXPECT_EQ(state::label_of(button), "  the label ");
}

}  // namespace
