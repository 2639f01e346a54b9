// The simulated Mac's world file: a stand-in writes back only its own change,
// merged into the file as it is now, and a world that repeats a window id is refused.
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/screen_recording.h"
#include "platform/workspace.h"
#include "support/support.h"
#include "tools/cua/look_world.h"

namespace {

using nlohmann::json;

class WriteBack : public looktest::LookTest {};

TEST_F(WriteBack, APermissionTurnedOffInTheFileHoldsAcrossAClick) {
  load("board");
  ASSERT_TRUE(looktest::look("Board", true).ok);
  ASSERT_NE(mac.on_disk()["frontmost"], 610);
  // Another program turns Screen Recording off while the agent runs.
  mac.edit_file([](json& doc) {
    doc["permissions"]["screen_recording"] = false;
    doc["note"] = "written meanwhile";
  });
  // The click activates Board, which the stand-in writes back.
  auto clicked = looktest::act({{"app", "Board"}, {"action", "click"}, {"x", 160}, {"y", 80}});
  ASSERT_TRUE(clicked.ok) << looktest::describe(clicked);
  json disk = mac.on_disk();
  EXPECT_EQ(disk["frontmost"], 610);
  EXPECT_EQ(disk["permissions"]["screen_recording"], false);
  EXPECT_EQ(disk["note"], "written meanwhile");
  EXPECT_FALSE(platform::screen_recording_preflight());
  auto again = looktest::look("Board", true);
  EXPECT_FALSE(again.ok && again.result.contains("screenshot")) << again.result.dump().substr(0, 200);
}

// Agents in other processes grant permissions while this one keeps editing
// the same file under its lock: no writer loses another's change.
TEST(WriteBackAcrossProcesses, NoWriterUndoesAnother) {
  testsupport::SimMac mac(json{{"permissions", {{"accessibility", false}, {"screen_recording", false}}},
                               {"requests", {{"accessibility", "grant"}, {"screen_recording", "grant"}}},
                               {"ticks", 0}});
  constexpr int kAgents = 6;
  std::atomic<int> running = kAgents;
  std::vector<int> codes(kAgents, -1);
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i)
    agents.emplace_back([&, i] {
      codes[i] = testsupport::run_agent({"tcc-request", i == 0 ? "accessibility" : "screen_recording"},
                                        {{"VORNIK_SIM_MAC", mac.file.string()}, {"HOME", mac.home().string()}})
                     .exit_code;
      --running;
    });
  int ticks = 0;
  while (running > 0) {
    mac.edit_file([](json& doc) { doc["ticks"] = doc["ticks"].get<int>() + 1; });
    ++ticks;
  }
  for (auto& t : agents) t.join();
  for (int c : codes) EXPECT_EQ(c, 0);
  json disk = mac.on_disk();
  EXPECT_EQ(disk["ticks"], ticks);
  EXPECT_EQ(disk["permissions"]["accessibility"], true);
  EXPECT_EQ(disk["permissions"]["screen_recording"], true);
}

TEST(WindowIds, AWorldThatRepeatsOneIsRefused) {
  testsupport::TempDir dir;
  auto world = dir / "world.json";
  testsupport::write_file(world, json{{"apps",
                                       {{{"pid", 501}, {"windows", {{{"id", 3}}, {{"id", 7}, {"title", "Notes"}}}}},
                                        {{"pid", 502}, {"windows", {{{"id", 7}, {"title", "Mail"}}}}}}}}
                                     .dump());
  auto r = testsupport::run_agent({"tcc-status"}, {{"VORNIK_SIM_MAC", world.string()}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vornik-agent: simulated Mac world " + world.string() +
                       ": window id 7 belongs to pid 501 and pid 502 (window ids are unique across all apps)\n");
}

TEST(WindowIds, ALaunchTemplateMayNotRepeatOne) {
  testsupport::SimMac mac(json{{"apps", {{{"pid", 501}, {"windows", {{{"id", 9}}}}}}},
                               {"launch", {{"templates", {{"com.example.calc", {{"windows", {{{"id", 9}}}}}}}}}}});
  auto bundle = testsupport::make_bundle(mac.root() / "Applications", "Calc.app",
                                         {{"CFBundleIdentifier", "com.example.calc"}, {"CFBundleName", "Calc"}});
  auto opened = platform::workspace::open_application(bundle.string(), true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().description,
            "the launch template of com.example.calc repeats a window id: window id 9 belongs to pid 501 and pid "
            "1000 (window ids are unique across all apps)");
  EXPECT_EQ(mac.on_disk()["apps"].size(), 1u);
}

}  // namespace
