// `test-tool`: the one-line report of a dispatched call and its exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "main/dev_commands.h"
#include "support/support.h"
#include "util/base64.h"

using testsupport::run_agent;

namespace {

tools::Dispatched done_ok(tools::json result) { return {tools::Dispatched::Done{true, std::move(result), {}}}; }

}  // namespace

TEST(TestToolReport, OutcomesMapToLineAndCode) {
  auto ok = app::report_tool_outcome(done_ok({{"b", 1}, {"a", nullptr}}), std::nullopt);
  EXPECT_EQ(ok.line, R"({"error":null,"ok":true,"result":{"a":null,"b":1}})");
  EXPECT_EQ(ok.code, 0);

  auto failed = app::report_tool_outcome({tools::Dispatched::Done{false, {}, "shell timed out"}}, std::nullopt);
  EXPECT_EQ(failed.line, R"({"error":"shell timed out","ok":false,"result":null})");
  EXPECT_EQ(failed.code, 1);

  auto grant = app::report_tool_outcome(
      {tools::Dispatched::NeedsGrant{"这个话题第一次要用你 Mac 上的 App（看界面、点、打字）", "computer_use"}},
      std::nullopt);
  EXPECT_EQ(
      grant.line,
      R"({"permission_required":"computer_use","reason":"这个话题第一次要用你 Mac 上的 App（看界面、点、打字）"})");
  EXPECT_EQ(grant.code, 3);
}

TEST(TestToolReport, ScreenshotBytesGoToTheFileNotTheTerminal) {
  testsupport::TempDir dir;
  std::string jpeg("\xff\xd8\xff\xe0 not really a jpeg \xff\xd9", 25);
  tools::json result = {{"app", "Finder"}, {"screenshot", {{"image_b64", util::base64::encode(jpeg)}, {"width", 2}}}};
  auto shot = dir / "shot.jpg";
  auto r = app::report_tool_outcome(done_ok(result), shot);
  EXPECT_EQ(r.line,
            R"({"error":null,"ok":true,"result":{"app":"Finder","screenshot":{"image_b64":"<25 bytes>","width":2}}})");
  EXPECT_EQ(testsupport::read_file(shot), jpeg);

  // Without --shot-out the size is still shown; text that is not Base64 counts as no bytes.
  auto no_file = app::report_tool_outcome(done_ok({{"screenshot", {{"image_b64", "not base64!"}}}}), std::nullopt);
  EXPECT_EQ(no_file.line, R"({"error":null,"ok":true,"result":{"screenshot":{"image_b64":"<0 bytes>"}}})");
  // A write that fails is not reported.
  auto bad_path = app::report_tool_outcome(done_ok(result), dir / "missing" / "shot.jpg");
  EXPECT_EQ(bad_path.code, 0);
  // Only an object member "screenshot" holding a text "image_b64" is touched.
  for (tools::json other : {tools::json{{"screenshot", "x"}}, tools::json{{"screenshot", {{"image_b64", 5}}}},
                            tools::json::array({{{"screenshot", {{"image_b64", "Zg=="}}}}})}) {
    auto same = app::report_tool_outcome(done_ok(other), std::nullopt);
    EXPECT_EQ(same.line, R"({"error":null,"ok":true,"result":)" + other.dump() + "}");
  }
}

TEST(TestToolBinary, RunsTheDispatcherInProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"test-tool", "echo", R"({"z":1,"a":[true]})"},
       0,
       R"({"error":null,"ok":true,"result":{"echo":{"a":[true],"z":1}}})"
       "\n",
       ""},
      {{"test-tool", "echo"},
       0,
       R"({"error":null,"ok":true,"result":{"echo":{}}})"
       "\n",
       ""},
      {{"test-tool", "echo", "[1,2]"},
       0,
       R"({"error":null,"ok":true,"result":{"echo":[1,2]}})"
       "\n",
       ""},
      {{"test-tool", "echo", "{nope"},
       2,
       "",
       "args aren't JSON: parse error at line 1, column 3: syntax error while parsing object key - invalid literal; "
       "last read: '{no'; expected string literal\n"},
      {{"test-tool", "echo", "--wait-secs", "1"},
       0,
       R"({"error":null,"ok":true,"result":{"echo":{}}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run_agent(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto unknown = run_agent({"test-tool", "no_such_tool"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out.rfind(R"({"error":"Unknown tool \"no_such_tool\" — sidecar implements: )", 0), 0u)
      << unknown.out;
  EXPECT_NE(unknown.out.find(R"(","ok":false,"result":null})"
                             "\n"),
            std::string::npos);
}
