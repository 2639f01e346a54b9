// `vornik-agent connect` as launchd would run it: the missing-state report and the back-off.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/support.h"

using testsupport::TempDir;

TEST(ConnectE2e, WithoutStateItReportsAndExits1) {
  TempDir home;
  auto r = testsupport::run_agent(
      {"connect"},
      {{"HOME", home.path.string()}, {"VORNIK_AGENT_TOKEN_FILE", std::nullopt}, {"VORNIK_SIM_MAC", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vornik-agent: connect loop exited with error: Could not read enrollment from Keychain: "
            "No device_token found at " +
                home.path.string() +
                "/Library/Application Support/ai.vornik.agent/state.json or in legacy Keychain — run "
                "`vornik-agent enroll` first\n");
}

TEST(ConnectE2e, BacksOffAgainstARefusingBackend) {
  TempDir home;
  testsupport::write_file(home / "Library/Application Support/ai.vornik.agent/state.json",
                          R"({"device_id":"dev-1","device_token":"tok"})");
  auto r = testsupport::run_program({"timeout", "8", testsupport::agent_bin(), "connect"},
                                    {{"HOME", home.path.string()},
                                     {"VORNIK_AGENT_TOKEN_FILE", std::nullopt},
                                     {"VORNIK_SIM_MAC", std::nullopt},
                                     {"VORNIK_LOG", std::nullopt},
                                     {"VORNIK_BACKEND_URL", "http://127.0.0.1:1"},
                                     {"NO_COLOR", "1"},
                                     {"VORNIK_DISABLE_AUTO_UPDATE", "1"}},
                                    20);
  EXPECT_EQ(r.exit_code, 124);  // ended by timeout, not by itself
  std::vector<std::string> delays, errors;
  bool disabled_line = false;
  std::istringstream lines(r.out);
  std::string line;
  const std::regex reconnect(R"(^\S+Z  INFO Reconnecting delay=(\d+s)$)");
  const std::regex warn(R"(^\S+Z  WARN WS session error error=(.*)$)");
  std::smatch m;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("\x1b["), std::string::npos) << "colour despite NO_COLOR: " << line;
    if (std::regex_match(line, m, reconnect)) delays.push_back(m[1]);
    if (std::regex_match(line, m, warn)) errors.push_back(m[1]);
    if (line.ends_with(" INFO auto-update disabled via VORNIK_DISABLE_AUTO_UPDATE=1")) disabled_line = true;
  }
  EXPECT_TRUE(disabled_line) << r.out;
  ASSERT_GE(delays.size(), 3u) << r.out;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3), (std::vector<std::string>{"1s", "2s", "4s"}));
  ASSERT_GE(errors.size(), 3u);
  for (const auto& e : errors) {
    // Only the outermost message: the cause below it (refused connection, OS error) stays out of the field.
    EXPECT_EQ(e, errors[0]);
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find("refused"), std::string::npos) << e;
    EXPECT_EQ(e.find("os error"), std::string::npos) << e;
  }
}
