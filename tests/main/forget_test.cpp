// `forget` through the built binary: its report, its effect, and a daemon flag winning over it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"
#include "util/json.h"

namespace fs = std::filesystem;
using testsupport::run_agent;
using testsupport::TempDir;

TEST(Forget, RemovesStateFileAndLegacyItems) {
  TempDir home;
  auto state = home / "Library/Application Support/ai.vornik.agent/state.json";
  testsupport::write_file(state, R"({"device_id":"i","device_token":"t"})");
  auto world = home / "world.json";
  testsupport::write_file(world, R"({"keychain":[{"service":"ai.vornik.agent","account":"device_token","data":"t"},
    {"service":"ai.vornik.agent","account":"device_id","data_base64":"/w=="}]})");
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path.string()}, {"VORNIK_AGENT_TOKEN_FILE", std::nullopt}, {"VORNIK_SIM_MAC", world.string()}};

  // A daemon flag wins: forget does not run.
  auto flagged = run_agent({"--status", "forget"}, env);
  EXPECT_EQ(flagged.out.find("Cleared"), std::string::npos);
  EXPECT_TRUE(fs::exists(state));

  auto r = run_agent({"forget"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "✅ Cleared Keychain entries.  Daemon plist (if any) untouched.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(util::json::parse(testsupport::read_file(world))["keychain"], util::json::array());

  // Nothing left to clear is still a success.
  EXPECT_EQ(run_agent({"forget"}, env).exit_code, 0);
}

TEST(Forget, WithoutHomeItFails) {
  auto r = run_agent({"forget"}, {{"HOME", std::nullopt}, {"VORNIK_AGENT_TOKEN_FILE", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Forget failed: HOME env var not set: environment variable not found\n");
}
