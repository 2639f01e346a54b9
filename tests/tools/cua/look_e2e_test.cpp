// The real binary looks at a simulated app: `vornik-agent test-tool
// mac:app_state` prints the golden view, and its screenshot is a JPEG.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
