// The real binary looks at a simulated app: `vornik-agent test-tool
// mac:app_state` prints the golden view, and its screenshot is a JPEG.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "screen_capture/jpeg_check.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

std::filesystem::path fixtures() {
  return std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/fixtures";
}

std::string golden(const std::string& name) {
  std::string text = testsupport::read_file(fixtures() / (name + ".txt"));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(LookE2E, TestToolPrintsTheGoldenViewAndAJpeg) {
  struct Case {
    std::string fixture, app;
    int width, height;
  };
  for (const auto& c : std::vector<Case>{{"notes", "备忘录", 1440, 960}, {"edge", "Edge Cases", 1440, 900}}) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    std::filesystem::copy_file(fixtures() / (c.fixture + ".json"), dir / "world.json");
    std::filesystem::create_directories(dir / "home");
    auto shot = dir / "shot.jpg";
    json args = {{"app", c.app}};
    auto r = testsupport::run_agent(
        {"test-tool", "mac:app_state", args.dump(), "--shot-out", shot.string()},
        {{"VORNIK_SIM_MAC", (dir / "world.json").string()}, {"HOME", (dir / "home").string()}, {"VORNIK_LOG", "off"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    json line = json::parse(r.out);
    ASSERT_EQ(line["ok"], true) << r.out;
    EXPECT_EQ(line["error"], nullptr);
    EXPECT_EQ(line["result"]["state"].get<std::string>(), golden(c.fixture));
    EXPECT_EQ(line["result"]["app"], c.app);
    std::string bytes = testsupport::read_file(shot);
    EXPECT_EQ(line["result"]["screenshot"]["image_b64"], "<" + std::to_string(bytes.size()) + " bytes>");
    auto jpeg = decode_jpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(jpeg) << "not a JPEG";
    EXPECT_EQ(jpeg->width, c.width);
    EXPECT_EQ(jpeg->height, c.height);
    EXPECT_EQ(line["result"]["screenshot"]["width"], c.width);
    EXPECT_EQ(line["result"]["screenshot"]["height"], c.height);
    // What the agent was doing, for the desktop app.
    json note =
        json::parse(testsupport::read_file(dir / "home/Library/Application Support/ai.vornik.agent/cua_using.json"));
    EXPECT_EQ(note["app"], c.app);
    EXPECT_EQ(note["what"], "在看");
  }
}

TEST(LookE2E, FailuresAndRefusalsOfTheRealBinary) {
  TempDir dir;
  std::filesystem::copy_file(fixtures() / "notes.json", dir / "world.json");
  std::filesystem::create_directories(dir / "home");
  std::map<std::string, std::optional<std::string>> env = {
      {"VORNIK_SIM_MAC", (dir / "world.json").string()}, {"HOME", (dir / "home").string()}, {"VORNIK_LOG", "off"}};
  auto r = testsupport::run_agent({"test-tool", "mac:app_state", R"({"screenshot":false})"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(json::parse(r.out)["error"], "invalid_args: mac:app_state: missing field `app`");
  // test-tool runs elevated, but a sensitive action still asks for its grant.
  r = testsupport::run_agent({"test-tool", "mac:act", R"({"app":"备忘录","action":"key","key":"return"})"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out;  // Notes is no messaging app
  EXPECT_EQ(json::parse(r.out)["result"]["did"], "按 return");

  json wechat = json::parse(testsupport::read_file(dir / "world.json"));
  wechat["apps"][0]["bundle_id"] = "com.tencent.xinWeChat";
  testsupport::write_file(dir / "world.json", wechat.dump());
  r = testsupport::run_agent({"test-tool", "mac:act", R"({"app":"备忘录","action":"key","key":"return+"})"}, env);
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(json::parse(r.out), (json{{"permission_required", "computer_use_sensitive"},
                                      {"reason", "会在「备忘录」里按回车（会把消息发出去），做了收不回"}}));
}

// `mac:app_state` killed at varying moments of its marker write, run after
// run: each run clears the temporary notes that killed runs left, so they
// never pile up in the folder the desktop app shares, and only names of the
// agent's own pattern are ever removed.
TEST(LookE2E, KillsDuringTheLookLeaveNoGrowingLitter) {
  TempDir dir;
  std::filesystem::copy_file(fixtures() / "notes.json", dir / "world.json");
  const auto state = dir / "home/Library/Application Support/ai.vornik.agent";
  std::filesystem::create_directories(state);
  // The desktop app's own files in the shared folder.
  for (const char* name : {"cua_stop", ".cua_using.json.tmp", ".cua_using.json.x.1.tmp", "app.1.tmp"})
    testsupport::write_file(state / name, "the desktop app's");
  std::map<std::string, std::optional<std::string>> env = {
      {"VORNIK_SIM_MAC", (dir / "world.json").string()}, {"HOME", (dir / "home").string()}, {"VORNIK_LOG", "off"}};
  const std::vector<std::string> look = {"test-tool", "mac:app_state", R"({"app":"备忘录","screenshot":false})"};
  // The agent's temporary notes: ".cua_using.json.<pid>.<count>.tmp".
  auto litter = [&] {
    static const std::regex kOwn(R"(\.cua_using\.json\.[0-9]+\.[0-9]+\.tmp)");
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(state))
      n += std::regex_match(e.path().filename().string(), kOwn);
    return n;
  };

  constexpr int kRuns = 60;
  int killed = 0;
  size_t most = 0;
  for (int i = 0; i < kRuns; ++i) {
    // At the temporary note's creation, its write or its close.
    auto r = testsupport::run_agent_killed(look, env, {state, IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE, 1 + i % 3});
    killed += r.exit_code == -1;
    most = std::max(most, litter());
  }
  RecordProperty("killed", killed);
  auto r = testsupport::run_agent(look, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(testsupport::read_file(state / "cua_using.json"))["what"], "在看");
  EXPECT_GT(killed, 0);
  EXPECT_LE(most, 1u) << "temporary notes piled up over " << kRuns << " killed runs";
  EXPECT_EQ(litter(), 0u) << "a run to its end leaves none";
  for (const char* name : {"cua_stop", ".cua_using.json.tmp", ".cua_using.json.x.1.tmp", "app.1.tmp"})
    EXPECT_EQ(testsupport::read_file(state / name), "the desktop app's") << name;
}

}  // namespace
