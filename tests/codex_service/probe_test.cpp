// The Codex CLI probe against fake CLIs, and the status it reports.
#include "codex_service/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/codex_fixture.h"
#include "support/fake_codex.h"
#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using codex_service::CodexStatus;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

// Probes exactly `list` while alive.
struct Candidates {
  explicit Candidates(std::vector<std::string> list) { codex_service::settings().candidates = std::move(list); }
  ~Candidates() { codex_service::settings().candidates.reset(); }
};

TEST(CodexProbe, VersionWordsAndKeys) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"v0.47.0-alpha.2", "0.47.0-alpha.2"},
      {"vvv1.2.3", "1.2.3"},
      {"codex 12\n", std::nullopt},
      {"", std::nullopt},
      {"codex\u00a0\u30001.0 2.0", "1.0"},  // no-break and ideographic spaces separate words
      {"version v.1 x9.9 3.", "3."},
      {"codex-cli\t\r\n0.1.0-rc1 extra", "0.1.0-rc1"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_service::parse_semver(c.output), c.version) << c.output;

  using K = codex_service::VersionKey;
  EXPECT_EQ(codex_service::version_key("1.2.3-beta.4"), (K{1, 2, 3}));
  EXPECT_EQ(codex_service::version_key("0.46"), (K{0, 46, 0}));
  EXPECT_EQ(codex_service::version_key("2.0.1+build7"), (K{2, 0, 1}));
  EXPECT_EQ(codex_service::version_key("v0.47.0-alpha.2"), (K{0, 47, 0}));
  EXPECT_EQ(codex_service::version_key("1.x.99999999999999999999999"), (K{1, 0, 0}));
  EXPECT_EQ(codex_service::version_key("4.5.6.7"), (K{4, 5, 6}));
  EXPECT_GT(codex_service::version_key("1.10.0"), codex_service::version_key("1.9.9"));
}

TEST(CodexProbe, CandidateListWordForWord) {
  EXPECT_EQ(codex_service::candidates("/Users/ann"), (std::vector<std::string>{
                                                         "codex",
                                                         "/Users/ann/.local/bin/codex",
                                                         "/Users/ann/.volta/bin/codex",
                                                         "/Users/ann/.cargo/bin/codex",
                                                         "/Users/ann/.bun/bin/codex",
                                                         "/Users/ann/Applications/Codex.app/Contents/Resources/codex",
                                                         "/Users/ann/Applications/ChatGPT.app/Contents/Resources/codex",
                                                         "/opt/homebrew/bin/codex",
                                                         "/usr/local/bin/codex",
                                                         "/Applications/Codex.app/Contents/Resources/codex",
                                                         "/Applications/ChatGPT.app/Contents/Resources/codex",
                                                     }));
  EXPECT_EQ(codex_service::candidates(std::nullopt),
            (std::vector<std::string>{"codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex",
                                      "/Applications/Codex.app/Contents/Resources/codex",
                                      "/Applications/ChatGPT.app/Contents/Resources/codex"}));
  // Plain concatenation: a HOME ending in "/" doubles the slash.
  EXPECT_EQ(codex_service::candidates("/h/")[1], "/h//.local/bin/codex");
}

TEST(CodexProbe, ChoosesTheGreatestVersionEarlierOnTies) {
  TempDir t;
  auto bin = t / "bin";
  write_fake(bin / "codex", "codex-cli 1.9.9");
  auto brew = write_fake(t / "brew/codex", "codex-cli 1.10.0");
  auto beta = write_fake(t / "beta/codex", "codex-cli 1.10.0-beta");
  auto failing = write_fake(t / "failing/codex", "codex-cli 9.9.9", 1);
  auto wordless = write_fake(t / "wordless/codex", "codex 12");
  auto stderr_only = write_script(t / "stderr/codex", "echo 'codex-cli 8.0.0' >&2");
  auto alpha = write_fake(t / "alpha/codex", "v0.47.0-alpha.2");
  fs::create_directories(t / "dir/codex");  // exists, cannot be started
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  struct Case {
    std::vector<std::string> list;
    std::optional<codex_service::Resolved> want;
  };
  const Case cases[] = {
      {{"codex", brew}, codex_service::Resolved{brew, "1.10.0"}},  // 10 > 9 in the minor place
      {{brew, "codex"}, codex_service::Resolved{brew, "1.10.0"}},
      {{brew, beta}, codex_service::Resolved{brew, "1.10.0"}},  // equal keys: the earlier one stays
      {{beta, brew}, codex_service::Resolved{beta, "1.10.0-beta"}},
      {{failing, wordless, stderr_only, (t / "dir/codex").string(), (t / "missing/codex").string(), "codex"},
       codex_service::Resolved{"codex", "1.9.9"}},
      {{alpha}, codex_service::Resolved{alpha, "0.47.0-alpha.2"}},
      {{failing, wordless}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Candidates only(c.list);
    auto got = codex_service::resolve_codex();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.list.size();
    if (got) {
      EXPECT_EQ(got->path, c.want->path);
      EXPECT_EQ(got->version, c.want->version);
    }
  }
}

TEST(CodexProbe, HomeCandidatesFollowHomeAndNeedToExist) {
  TempDir t;
  write_fake(t / "home/.cargo/bin/codex", "codex-cli 0.2.0");
  write_fake(t / "home/Applications/ChatGPT.app/Contents/Resources/codex", "codex-cli 0.3.0");
  ScopedEnv home("HOME", (t / "home").string());
  ScopedEnv path("PATH", (t / "nothing").string());
  codex_service::settings().candidates.reset();
  for (const auto& row : codex_service::candidates(std::nullopt))
    if (row != "codex" && fs::exists(row)) GTEST_SKIP() << row << " exists on this machine";
  auto got = codex_service::resolve_codex();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, (t / "home/Applications/ChatGPT.app/Contents/Resources/codex").string());
  EXPECT_EQ(got->version, "0.3.0");
}

TEST(CodexProbe, SessionCountAndLogin) {
  TempDir t;
  Store s{t / "codex"};
  auto when = unix_time(1750000000);
  s.add_rollout_bytes("2025/01/07", "2025-01-07T10-00-00-abc", "{}\n", when);
  s.add_rollout_bytes("2025/01/07", "x", "", when);
  s.add_rollout_bytes("2025/01/08", "y", "", when);
  testsupport::write_file(s.sessions() / "2025/01/rollout-x.jsonl", "");          // one level too high
  testsupport::write_file(s.sessions() / "2025/01/07/rollout-x.json", "");        // wrong ending
  testsupport::write_file(s.sessions() / "2025/01/07/deep/rollout-x.jsonl", "");  // one level too deep
  testsupport::write_file(s.sessions() / "2025/01/07/session-x.jsonl", "");       // wrong beginning
  fs::create_directories(s.sessions() / "2025/01/09/rollout-dir.jsonl");          // names count, not types
  ScopedEnv home("CODEX_HOME", s.home.string());
  Candidates none({});

  auto st = codex_service::detect();
  EXPECT_FALSE(st.installed);
  EXPECT_FALSE(st.version);
  EXPECT_EQ(st.codex_home, s.home.string());
  EXPECT_EQ(st.session_count, 4u);
  EXPECT_FALSE(st.logged_in);  // no auth.json

  s.write_auth("");
  EXPECT_FALSE(codex_service::detect().logged_in);
  s.write_auth("x");
  EXPECT_TRUE(codex_service::detect().logged_in);

  // "sessions" that is a file, or missing, counts nothing.
  TempDir u;
  testsupport::write_file(u / "sessions", "");
  ScopedEnv other("CODEX_HOME", u.path.string());
  EXPECT_EQ(codex_service::detect().session_count, 0u);
}

TEST(CodexProbe, HomeRule) {
  Candidates none({});
  TempDir t;
  {
    ScopedEnv codex("CODEX_HOME", std::nullopt);
    ScopedEnv home("HOME", t.path.string());
    EXPECT_EQ(codex_service::detect().codex_home, (t / ".codex").string());
  }
  {
    ScopedEnv codex("CODEX_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(codex_service::detect().codex_home, "/tmp/.codex-missing-home");
  }
  {
    ScopedEnv codex("CODEX_HOME", "");
    EXPECT_EQ(codex_service::detect().codex_home, "");
  }
}

TEST(CodexProbe, FrameBytesAndToolValue) {
  CodexStatus none{false, std::nullopt, "/Users/ann/.codex", 0, false};
  EXPECT_EQ(util::dump(codex_service::to_json(none)),
            R"({"installed":false,"codex_home":"/Users/ann/.codex","session_count":0,"logged_in":false})");
  CodexStatus found{true, "0.46.0", "/Users/ann/.codex", 18446744073709551615u, true};
  EXPECT_EQ(
      util::dump(codex_service::to_json(found)),
      R"({"installed":true,"version":"0.46.0","codex_home":"/Users/ann/.codex","session_count":18446744073709551615,"logged_in":true})");
  EXPECT_EQ(
      util::dump(codex_service::to_value(found)),
      R"({"codex_home":"/Users/ann/.codex","installed":true,"logged_in":true,"session_count":18446744073709551615,"version":"0.46.0"})");
  EXPECT_EQ(util::dump(codex_service::to_value(none)),
            R"({"codex_home":"/Users/ann/.codex","installed":false,"logged_in":false,"session_count":0})");
}

TEST(CodexProbe, DetectToolIgnoresItsArgumentsAndPassesNoGate) {
  TempDir t;
  Store s{t / "codex"};
  s.add_rollout_bytes("2025/01/07", "a", "", unix_time(1));
  s.write_auth("{}");
  auto fake = write_fake(t / "bin/codex", "codex-cli 0.46.0");
  ScopedEnv home("CODEX_HOME", s.home.string());
  Candidates only({fake.string()});
  const std::string want = R"({"codex_home":")" + s.home.string() +
                           R"(","installed":true,"logged_in":true,"session_count":1,"version":"0.46.0"})";
  for (const auto& args : {tools::json(nullptr), tools::json{{"x", 1}}, tools::json::array()}) {
    for (const char* mode : {"sandboxed", "yolo"}) {
      auto d = tooltest::dispatch("codex_detect", args, mode, std::nullopt, 1000);
      auto& done = std::get<tools::Dispatched::Done>(d.v);
      ASSERT_TRUE(done.ok);
      EXPECT_EQ(util::dump(*done.result), want);
    }
  }
}

}  // namespace
