// `vornik-agent test-tool codex_detect` with fake CLIs on PATH and in HOME.
#include <gtest/gtest.h>

#include "codex_service/probe.h"
#include "support/codex_fixture.h"
#include "support/fake_codex.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_agent;
using namespace testsupport::codex;

// The system-wide candidates are not ours to fill; a machine that has one
// answers differently.
bool system_candidate_present() {
  for (const auto& row : codex_service::candidates(std::nullopt))
    if (row != "codex" && fs::exists(row)) return true;
  return false;
}

TEST(CodexDetectCommand, PrintsTheSortedStatus) {
  if (system_candidate_present()) GTEST_SKIP() << "a Codex CLI is installed system-wide here";
  testsupport::TempDir t;
  auto fakes = t / "fakes", home = t / "home";
  write_fake(fakes / "codex", "codex-cli 1.9.9");
  write_fake(home / ".local/bin/codex", "codex-cli 1.10.0");
  Store s{home / ".codex"};
  s.add_rollout_bytes("2025/01/07", "2025-01-07T10-00-00-abc", "{}\n", unix_time(1));
  s.write_auth("{}");

  auto r = run_agent({"test-tool", "codex_detect"},
                     {{"PATH", fakes.string()}, {"HOME", home.string()}, {"CODEX_HOME", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"error":null,"ok":true,"result":{"codex_home":")" + (home / ".codex").string() +
                       R"(","installed":true,"logged_in":true,"session_count":1,"version":"1.10.0"}})"
                       "\n");

  // Nothing to find: no version key at all.
  auto none =
      run_agent({"test-tool", "codex_detect", "null"},
                {{"PATH", (t / "empty").string()}, {"HOME", std::nullopt}, {"CODEX_HOME", (t / "nowhere").string()}});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, R"({"error":null,"ok":true,"result":{"codex_home":")" + (t / "nowhere").string() +
                          R"(","installed":false,"logged_in":false,"session_count":0}})"
                          "\n");
}

}  // namespace
