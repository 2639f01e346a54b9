// The gated path of mac:app_state and mac:act: the computer-use gate, the
// Esc stop and argument reading in that order, the grant list, and the
// time-limited wait on the blocking pool.
#include "tools/cua/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tools/cua/look_world.h"

namespace {

using namespace looktest;
namespace dispatch = tools::cua::dispatch;
using Clock = std::chrono::steady_clock;

const std::string kGate = "这个话题第一次要用你 Mac 上的 App（看界面、点、打字）";
const std::string kStopped = "stopped_by_user: 用户按了 Esc 让你停下。别再动他的 Mac，告诉他停在了哪一步、还差什么。";
const std::string kTimeout =
    "app_timeout: 这个 App 没回应（可能卡住了）。别重复同一步：等一下再看，或告诉用户它卡住了。";

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

tools::ToolResult run_within(std::chrono::milliseconds limit, dispatch::Job job) {
  auto fut = boost::asio::co_spawn(runtime::io(), dispatch::within_for(limit, std::move(job)), boost::asio::use_future);
  return fut.get();
}

class Gated : public LookTest {
 protected:
  void SetUp() override {
    LookTest::SetUp();
    load("notes");
  }
  void press_esc(uint64_t age_ms) {
    auto dir = home.path / "Library/Application Support/ai.vornik.agent";
    std::filesystem::create_directories(dir);
    testsupport::write_file(dir / "cua_stop", std::to_string(now_ms() - age_ms));
  }
};

TEST_F(Gated, ComputerUseGate) {
  struct Case {
    json args;
    std::string mode;
    bool passes;
  };
  json look_args = {{"app", "备忘录"}, {"screenshot", false}};
  auto with = [&](json grants) {
    json a = look_args;
    a["_granted"] = std::move(grants);
    return a;
  };
  std::vector<Case> cases = {
      {look_args, "sandboxed", false},
      {look_args, "", false},
      {look_args, "YOLO", false},
      {with(json::array({"computer_use_sensitive"})), "sandboxed", false},
      {with("computer_use"), "sandboxed", false},
      {with(json::array({"Computer_Use"})), "sandboxed", false},
      {with(json::array({1, "computer_use"})), "sandboxed", true},
      {with(json::array({"computer_use"})), "sandboxed", true},
      {look_args, "yolo", true},
      {with(json::array()), "yolo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " mode=" + c.mode);
    auto o = call("mac:app_state", c.args, c.mode);
    if (c.passes) {
      EXPECT_TRUE(o.ok) << describe(o);
      EXPECT_EQ(o.result["state"].get<std::string>(), golden("notes"));
    } else {
      EXPECT_EQ(o.grant, "computer_use");
      EXPECT_EQ(o.reason, kGate);
    }
  }
  // No arguments at all.
  EXPECT_EQ(call("mac:app_state", nullptr).grant, "computer_use");
  EXPECT_EQ(call("mac:act", nullptr).grant, "computer_use");
}

TEST_F(Gated, GateComesBeforeTheStopAndTheArguments) {
  press_esc(1000);
  for (std::string tool : {"mac:app_state", "mac:act"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(call(tool, json::object()).grant, "computer_use");
    EXPECT_EQ(call(tool, "Safari").grant, "computer_use");
    EXPECT_EQ(call(tool, {{"app", 5}}).grant, "computer_use");
  }
}

TEST_F(Gated, StopComesBeforeTheArguments) {
  press_esc(1000);
  EXPECT_EQ(describe(call("mac:act", granted({{"action", 3}}))), kStopped);
  EXPECT_EQ(describe(call("mac:app_state", granted(json::object()))), kStopped);
  // Elevation and grants do not lift it.
  EXPECT_EQ(describe(call("mac:app_state", {{"app", "备忘录"}}, "yolo")), kStopped);
  EXPECT_EQ(describe(act({{"app", "备忘录"}, {"action", "click"}, {"index", 4}},
                         json::array({"computer_use", "computer_use_sensitive"}))),
            kStopped);
  EXPECT_EQ(platform::sim::posted_events().size(), 0u);
  press_esc(119'000);
  EXPECT_EQ(describe(look("备忘录")), kStopped);
  press_esc(121'000);
  EXPECT_TRUE(look("备忘录").ok);
}

TEST_F(Gated, ArgumentErrorsNameTheTool) {
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"mac:app_state", json::object(), "invalid_args: mac:app_state: missing field `app`"},
      {"mac:app_state", {{"screenshot", false}}, "invalid_args: mac:app_state: missing field `app`"},
      {"mac:app_state",
       {{"app", "备忘录"}, {"screenshot", nullptr}},
       "invalid_args: mac:app_state: invalid type: null, expected a boolean"},
      {"mac:act", {{"action", "click"}}, "invalid_args: mac:act: missing field `app`"},
      {"mac:act", {{"app", "备忘录"}}, "invalid_args: mac:act: missing field `action`"},
      {"mac:act",
       {{"app", "备忘录"}, {"action", "click"}, {"count", -1}},
       "invalid_args: mac:act: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(call(c.tool, granted(c.args))), c.want) << c.args.dump();
  // The bare string form: the whole arguments value is not a record.
  EXPECT_EQ(describe(call("mac:app_state", "备忘录", "yolo")),
            "invalid_args: mac:app_state: invalid type: string \"备忘录\", expected struct LookArgs");
  // The array form reads in declaration order.
  auto o = call("mac:app_state", json::array({"备忘录", false}), "yolo");
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_FALSE(o.result.contains("screenshot"));
}

TEST_F(Gated, BlockedAppsAreNeverOperated) {
  const std::string blocked =
      "blocked_app: 「终端」不能由 Tamo 操作（终端、密码、系统设置、Tamo 自己都不碰）；要用户自己来。";
  EXPECT_EQ(describe(look("终端")), blocked);
  EXPECT_EQ(describe(act({{"app", "终端"}, {"action", "key"}, {"key", "return"}})), blocked);
  EXPECT_EQ(platform::sim::posted_events().size(), 0u);
}

TEST_F(Gated, ScreenshotIsTakenUnlessTurnedOff) {
  auto o = call("mac:app_state", granted({{"app", "备忘录"}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["screenshot"]["format"], "jpeg");
}

TEST_F(Gated, WorkOverTheLimitTimesOutAndRunsOn) {
  dispatch::timings().app_limit = std::chrono::milliseconds(200);
  json world = fixture("notes");
  auto& window = world["apps"][0]["ax"]["children"][1];
  // Far past the limit, so a loaded machine still tells the two apart.
  window["delays"] = {{"AXRole", 3000}};
  window["children"][0]["id"] = "button";
  window["children"][0]["effects"] = {{"AXPress", {{{"set", "self"}, {"attr", "AXTitle"}, {"value", "Pressed"}}}}};
  world["apps"].push_back({{"pid", 502}, {"bundle_id", "com.example.calm"}, {"name", "Calm"}});
  load(world);

  auto start = Clock::now();
  auto o = look("备忘录");
  EXPECT_EQ(describe(o), kTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "answered at the limit, not when the read ended";
  // Other calls run meanwhile (with room to answer on a loaded machine).
  dispatch::timings().app_limit = std::chrono::seconds(30);
  auto calm = look("Calm");
  EXPECT_TRUE(calm.ok) << describe(calm);
  // The abandoned read was not cancelled: it ends on its own and leaves its numbers.
  auto numbered = [] {
    auto& seen = state::seen_elements();
    std::lock_guard lock(seen.mu);
    auto it = seen.by_pid.find(501);
    return it == seen.by_pid.end() ? size_t{0} : it->second.elements.size();
  };
  EXPECT_TRUE(testsupport::wait_until([&] { return numbered() != 0; }));
  EXPECT_EQ(numbered(), 6u);

  // An action that times out still happens.
  dispatch::timings().app_limit = std::chrono::milliseconds(200);
  state::timings().settle_first = std::chrono::milliseconds(5);
  auto acted = act({{"app", "备忘录"}, {"action", "click"}, {"index", 4}});
  EXPECT_EQ(describe(acted), kTimeout);
  dispatch::timings().app_limit = std::chrono::milliseconds(30'000);
  std::string state;
  testsupport::wait_until([&] {
    auto later = look("备忘录");
    EXPECT_TRUE(later.ok) << describe(later);
    state = later.ok ? later.result["state"].get<std::string>() : "";
    return state.find("Pressed") != std::string::npos;
  });
  EXPECT_NE(state.find("[4] button \"Pressed\" (press)"), std::string::npos) << state;
  // Let the abandoned settle loop finish before the world goes away: then
  // only seen_elements() holds elements.
  auto held_by_seen = [] {
    auto& seen = state::seen_elements();
    std::lock_guard lock(seen.mu);
    int64_t n = 0;
    for (auto& [pid, s] : seen.by_pid) n += static_cast<int64_t>(s.elements.size());
    return n;
  };
  testsupport::wait_until([&] { return platform::sim::live_ax_elements() == held_by_seen(); });
}

TEST(Within, OutcomesPassThroughAndCrashesAreReported) {
  auto value = run_within(std::chrono::seconds(5), [] { return tools::ToolResult(json{{"x", 1}}); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (json{{"x", 1}}));
  auto refused = run_within(std::chrono::seconds(5), [] {
    return tools::ToolResult(std::unexpected(
        tools::ToolError::refused(tools::RefusalKind::SensitiveAction, "会在「A」里点「B」，做了收不回")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Refused { kind: SensitiveAction, message: \"会在「A」里点「B」，做了收不回\" }");
  auto crashed = run_within(std::chrono::seconds(5), []() -> tools::ToolResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(tooltest::error_text(crashed), "computer use task failed: boom");
  auto crashed_odd = run_within(std::chrono::seconds(5), []() -> tools::ToolResult { throw 42; });
  EXPECT_EQ(tooltest::error_text(crashed_odd), "computer use task failed: unknown exception");
}

TEST(Within, LimitIsCountedFromTheWaitAndTheJobRunsOn) {
  // The job runs until the test lets it go, so the answer cannot have waited for it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto r = run_within(std::chrono::milliseconds(100), [release, finished] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished->store(true);
    return tools::ToolResult(json(1));
  });
  EXPECT_EQ(tooltest::error_text(r), kTimeout);
  EXPECT_FALSE(finished->load());
  release->store(true);
  EXPECT_TRUE(testsupport::wait_until([&] { return finished->load(); }));
}

TEST(Granted, TextElementsInOrder) {
  EXPECT_EQ(dispatch::granted(json::parse(R"({"_granted":["b",1,"a",null,"b"]})")),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(dispatch::granted(json::parse(R"({"_granted":"computer_use"})")).empty());
  EXPECT_TRUE(dispatch::granted(json::parse(R"(["computer_use"])")).empty());
  EXPECT_TRUE(dispatch::granted(nullptr).empty());
  EXPECT_TRUE(dispatch::granted(json::object()).empty());
}

}  // namespace
