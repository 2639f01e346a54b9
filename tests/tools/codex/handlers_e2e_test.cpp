// The Codex store tools through the real binary: `vornik-agent test-tool`.
#include <gtest/gtest.h>

#include "support/codex_fixture.h"
#include "support/support.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;
using namespace testsupport::codex;

struct CodexTools : ::testing::Test {
  TempDir t;
  SampleStore s = write_sample_store(t.path);

  // The one line the tool call printed, parsed; the exit code checked.
  json call(const std::string& tool, const json& args, int want_code = 0,
            std::map<std::string, std::optional<std::string>> env = {}) {
    if (!env.count("CODEX_HOME")) env["CODEX_HOME"] = t.path.string();
    auto r = testsupport::run_agent({"test-tool", tool, args.dump()}, env);
    EXPECT_EQ(r.exit_code, want_code) << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return json::parse(r.out, nullptr, false);
  }
  std::vector<std::string> ids(const json& line) {
    std::vector<std::string> out;
    for (const auto& x : line["result"]["sessions"]) out.push_back(x["session_id"]);
    return out;
  }
};

TEST_F(CodexTools, ListPagesThroughTheStore) {
  json p1 = call("codex_list_sessions", {{"limit", 2}});
  EXPECT_EQ(p1["ok"], true);
  EXPECT_EQ(ids(p1), (std::vector<std::string>{s.listed[0].id, s.listed[1].id}));
  EXPECT_EQ(p1["result"]["sessions"][0]["thread_name"], s.listed[0].title);
  EXPECT_EQ(p1["result"]["sessions"][1]["thread_name"], s.listed[1].title);
  EXPECT_EQ(p1["result"]["next_cursor"], s.listed[1].path.string());

  json p2 = call("codex_list_sessions", {{"limit", 2}, {"after", p1["result"]["next_cursor"]}});
  EXPECT_EQ(ids(p2), (std::vector<std::string>{s.listed[2].id, s.listed[3].id}));
  EXPECT_EQ(p2["result"]["sessions"][0]["thread_name"], "gone \u00B7 2025-06-01");
  EXPECT_EQ(p2["result"]["sessions"][1]["thread_name"], s.listed[3].title);
  EXPECT_EQ(p2["result"]["next_cursor"], s.listed[3].path.string());

  json p3 = call("codex_list_sessions", {{"limit", 2}, {"after", p2["result"]["next_cursor"]}});
  EXPECT_EQ(p3["result"], json({{"sessions", json::array()}}));
  json none = call("codex_list_sessions", {{"after", "/no/such/rollout.jsonl"}});
  EXPECT_EQ(none["result"], json({{"sessions", json::array()}}));

  // The home rule: without CODEX_HOME the store is $HOME/.codex.
  TempDir home;
  auto other = write_sample_store(home.path / ".codex");
  json via_home = call("codex_list_sessions", {{"limit", 1}, {"query", "RELEASE"}}, 0,
                       {{"CODEX_HOME", std::nullopt}, {"HOME", home.path.string()}});
  EXPECT_EQ(via_home["result"]["sessions"][0]["rollout_path"], other.listed[1].path.string());
}

TEST_F(CodexTools, HistoryByIdAndByPath) {
  json by_id = call("codex_read_history", {{"session_id", s.listed[0].id}, {"max_items", 2}});
  EXPECT_EQ(by_id["result"],
            json({{"session_id", s.listed[0].id},
                  {"items",
                   {{{"kind", "tool_output"}, {"output", "tests/parser_test.cpp:12: flaky"}},
                    {{"kind", "message"}, {"role", "assistant"}, {"text", "Fixed: the test relied on map order."}}}},
                  {"truncated", true}}));
  json by_path = call("codex_read_history", {{"rollout_path", s.listed[3].path.string()}});
  EXPECT_EQ(by_path["result"]["session_id"], s.listed[3].id);
  EXPECT_EQ(by_path["result"]["items"].size(), 4u);
  EXPECT_EQ(by_path["result"]["items"][1]["arguments"], R"({"command":["cat","big.log"]})");
  EXPECT_FALSE(by_path["result"]["truncated"]);

  json outside = call("codex_read_history", {{"rollout_path", (t / "sessions/../auth.json").string()}}, 1);
  EXPECT_EQ(outside["ok"], false);
  EXPECT_EQ(outside["error"].get<std::string>().rfind("invalid_args: rollout_path is outside", 0), 0u);
  json need = call("codex_read_history", json::object(), 1);
  EXPECT_EQ(need["error"], "invalid_args: read_history requires session_id or rollout_path");
}

TEST_F(CodexTools, GeneratedImagesRoundTrip) {
  json r = call("codex_read_generated_images", {{"session_id", s.listed[0].id}});
  ASSERT_EQ(r["result"]["images"].size(), 2u);
  json png = r["result"]["images"][0];
  EXPECT_EQ(png["name"], "a.png");
  EXPECT_EQ(util::base64::decode(png["content_b64"].get<std::string>()).value_or(""), tiny_png());
  EXPECT_EQ(r["result"]["truncated"], false);

  // "\u0000" in the JSON text becomes a NUL in the id: refused, not cut short.
  auto raw = testsupport::run_agent(
      {"test-tool", "codex_read_generated_images", R"({"session_id":")" + s.listed[0].id + R"(\u0000"})"},
      {{"CODEX_HOME", t.path.string()}});
  EXPECT_EQ(raw.exit_code, 1) << raw.out << raw.err;
  EXPECT_NE(raw.out.find(R"("error":"invalid_args: session_id must be a single folder name)"), std::string::npos)
      << raw.out;
  json dots = call("codex_read_generated_images", {{"session_id", ".."}}, 1);
  EXPECT_EQ(dots["ok"], false);
}

}  // namespace
