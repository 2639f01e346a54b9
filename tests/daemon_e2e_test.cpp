// The daemon flags of the real binary, with a recording launchctl first on PATH.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon.h"
#include "support/support.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(home());
    fs::copy_file(testsupport::peers_dir() + "/fake-launchctl", dir / "bin" / "launchctl");
  }

  fs::path home() const { return dir / "home"; }
  fs::path plist() const { return home() / "Library/LaunchAgents/ai.vornik.agent.plist"; }
  fs::path logs() const { return home() / "Library/Logs/vornik-agent"; }
  std::string uid() const { return std::to_string(getuid()); }

  testsupport::RunResult agent(const std::string& flag, std::map<std::string, std::optional<std::string>> env = {},
                               const std::string& bin = testsupport::agent_bin()) {
    std::map<std::string, std::optional<std::string>> e{{"HOME", home().string()},
                                                        {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                                        {"FAKE_LAUNCHCTL_LOG", (dir / "calls.log").string()},
                                                        {"FAKE_LAUNCHCTL_PRINT", (dir / "print.txt").string()},
                                                        {"VORNIK_BACKEND_URL", std::nullopt},
                                                        {"VORNIK_LOG", std::nullopt}};
    for (auto& [k, v] : env) e[k] = v;
    return testsupport::run_program({bin, flag}, e);
  }

  std::string calls() { return testsupport::read_file(dir / "calls.log"); }

  TempDir dir;
};

std::string expected_plist(const std::string& exe, const std::string& logs, const std::string& backend_entry) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
  <dict>
    <key>Label</key>
    <string>ai.vornik.agent</string>
    <key>ProgramArguments</key>
    <array>
      <string>)" +
         exe + R"(</string>
      <string>connect</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>)" +
         logs + R"(/stdout.log</string>
    <key>StandardErrorPath</key>
    <string>)" +
         logs + R"(/stderr.log</string>
    <key>EnvironmentVariables</key>
    <dict>
      <key>VORNIK_LOG</key>
      <string>vornik_agent=info</string>
)" + backend_entry +
         R"(    </dict>
    <key>ProcessType</key>
    <string>Background</string>
  </dict>
</plist>
)";
}

}  // namespace

TEST_F(Daemon, InstallTwiceWritesTheSamePlistAndRestartsTheAgent) {
  const std::string exe = fs::canonical(testsupport::agent_bin()).string();
  for (int round = 0; round < 2; ++round) {
    auto r = agent("--install-daemon");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Daemon installed\n   plist : " + plist().string() + "\n   binary: " + exe +
                         "\n   logs  : " + logs().string() + "\n   The daemon will auto-start on every login.\n");
    EXPECT_EQ(testsupport::read_file(plist()), expected_plist(exe, logs().string(), ""));
    EXPECT_TRUE(fs::is_directory(logs()));
  }
  std::string once =
      "bootout gui/" + uid() + "/ai.vornik.agent\nbootstrap gui/" + uid() + " " + plist().string() + "\n";
  EXPECT_EQ(calls(), once + once);
}

TEST_F(Daemon, PlistCarriesTheBackendAddressEscapedAndOnlyWhenSet) {
  auto r = agent("--install-daemon", {{"VORNIK_BACKEND_URL", "https://b.invalid/x?a=1&b=<2>"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string exe = fs::canonical(testsupport::agent_bin()).string();
  EXPECT_EQ(testsupport::read_file(plist()),
            expected_plist(exe, logs().string(),
                           "      <key>VORNIK_BACKEND_URL</key>\n"
                           "      <string>https://b.invalid/x?a=1&amp;b=&lt;2&gt;</string>\n"));

  r = agent("--install-daemon", {{"VORNIK_BACKEND_URL", ""}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::read_file(plist()), expected_plist(exe, logs().string(), ""));

  // An executable whose path needs escaping.
  fs::create_directories(dir / "a&b<c>");
  fs::copy_file(testsupport::agent_bin(), dir / "a&b<c>" / "vornik-agent");
  r = agent("--install-daemon", {}, (dir / "a&b<c>" / "vornik-agent").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::read_file(plist()),
            expected_plist((dir / "a&amp;b&lt;c&gt;" / "vornik-agent").string(), logs().string(), ""));
  EXPECT_NE(r.out.find("   binary: " + (dir / "a&b<c>" / "vornik-agent").string() + "\n"), std::string::npos);
}

TEST_F(Daemon, LaunchctlFallbacksAndFailures) {
  const std::string p = plist().string();
  auto r = agent("--install-daemon", {{"FAKE_LAUNCHCTL_FAIL", "bootout bootstrap"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(calls(), "bootout gui/" + uid() + "/ai.vornik.agent\nunload " + p + "\nbootstrap gui/" + uid() + " " + p +
                         "\nload " + p + "\n");
  EXPECT_NE(r.err.find("fake launchctl: bootstrap failed"), std::string::npos) << "its output is passed on";

  fs::remove(dir / "calls.log");
  r = agent("--install-daemon", {{"FAKE_LAUNCHCTL_FAIL", "bootstrap load"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("vornik-agent: launchctl load returned non-zero\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(plist()));

  // No launchctl at all: the load cannot start.
  r = agent("--install-daemon", {{"PATH", (dir / "empty").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vornik-agent: launchctl load failed: " + util::os_error_text(ENOENT) + "\n");

  // Where the folders or the file cannot be made.
  fs::remove_all(home() / "Library");
  testsupport::write_file(home() / "Library", "a file");
  r = agent("--install-daemon");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vornik-agent: Could not create LaunchAgents dir: ")) << r.err;
  fs::remove(home() / "Library");
  fs::create_directories(plist());
  r = agent("--install-daemon");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vornik-agent: Could not write plist: " + util::os_error_text(EISDIR) + "\n");
}

// `--install-daemon` killed at varying moments of its plist write: the plist
// is the old text or the new, never empty or cut short, and no more than one
// temporary file is ever left beside it.
TEST_F(Daemon, AKilledInstallLeavesTheOldPlistOrTheNew) {
  const std::string exe = fs::canonical(testsupport::agent_bin()).string();
  const std::string fresh = expected_plist(exe, logs().string(), ""), old = expected_plist("/old/agent", "/old", "");
  fs::create_directories(plist().parent_path());
  const std::map<std::string, std::optional<std::string>> env{
      {"HOME", home().string()},
      {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
      {"FAKE_LAUNCHCTL_LOG", (dir / "calls.log").string()},
      {"VORNIK_BACKEND_URL", std::nullopt},
      {"VORNIK_LOG", std::nullopt}};
  constexpr int kRuns = 100;
  int killed = 0, kept_old = 0, broken = 0;
  size_t most_left = 0;
  std::string first_broken;
  for (int i = 0; i < kRuns; ++i) {
    testsupport::write_file(plist(), old);
    // At the first to fourth open, creation, write, close or rename in the folder.
    auto r = testsupport::run_agent_killed(
        {"--install-daemon"}, env,
        {plist().parent_path(), IN_OPEN | IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO, 1 + i % 4});
    killed += r.exit_code == -1;
    const std::string now = testsupport::read_file(plist());
    kept_old += now == old;
    if (now != old && now != fresh && broken++ == 0) first_broken = now;
    most_left = std::max<size_t>(most_left, std::distance(fs::directory_iterator(plist().parent_path()), {}) - 1);
  }
  RecordProperty("killed", killed);
  RecordProperty("kept_old", kept_old);
  EXPECT_GT(killed, 0);
  EXPECT_EQ(broken, 0) << "of " << kRuns << " runs; the first left " << first_broken.size() << " bytes:\n"
                       << first_broken;
  EXPECT_LE(most_left, 1u) << "files beside the plist";
  ASSERT_EQ(agent("--install-daemon").exit_code, 0);
  EXPECT_EQ(testsupport::read_file(plist()), fresh);
}

TEST_F(Daemon, UninstallWithAndWithoutAPlist) {
  auto r = agent("--uninstall-daemon");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ℹ️  No plist at " + plist().string() + " — nothing to uninstall\n");
  EXPECT_EQ(calls(), "") << "no launchctl call without a plist";

  ASSERT_EQ(agent("--install-daemon").exit_code, 0);
  fs::remove(dir / "calls.log");
  r = agent("--uninstall-daemon");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Daemon uninstalled (plist removed, launchd unloaded)\n");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(calls(), "bootout gui/" + uid() + "/ai.vornik.agent\n");
}

TEST_F(Daemon, StatusReportsPlistAndFilteredServiceLines) {
  auto r = agent("--status");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Plist installed: false\nDaemon loaded: no\n");
  EXPECT_EQ(calls(), "print gui/" + uid() + "/ai.vornik.agent\n");

  testsupport::write_file(dir / "print.txt",
                          "gui/501/ai.vornik.agent = {\n\tactive count = 1\n    state = running\r\n"
                          "\tpid = 4242\n\tstate\n\tlast exit code = 0\n\tendpoints = {\n\t\tstate = active\n\t}\n}\n");
  // Loaded, plist gone.
  r = agent("--status");
  EXPECT_EQ(r.out,
            "Plist installed: false\nDaemon loaded: yes\n  state = running\n  pid = 4242\n  last exit code = 0\n"
            "  state = active\n");

  ASSERT_EQ(agent("--install-daemon").exit_code, 0);
  r = agent("--status");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Plist installed: true\n  Path: " + plist().string() + "\nDaemon loaded: yes\n"))
      << r.out;
  EXPECT_EQ(r.err, "");

  // A flag wins over a subcommand given with it.
  r = testsupport::run_program({testsupport::agent_bin(), "--status", "enroll", "tok"},
                               {{"HOME", home().string()},
                                {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                {"FAKE_LAUNCHCTL_PRINT", (dir / "nothing").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Plist installed: true\n  Path: " + plist().string() + "\nDaemon loaded: no\n");
}

TEST_F(Daemon, WithoutHomeEveryFlagFails) {
  for (const char* flag : {"--install-daemon", "--uninstall-daemon", "--status"}) {
    auto r = agent(flag, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1) << flag;
    EXPECT_EQ(r.err, "vornik-agent: HOME env var unset: environment variable not found\n") << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
  EXPECT_EQ(calls(), "");
}

TEST(DaemonText, StatusLinesAndEscaping) {
  EXPECT_EQ(launch_agent::status_lines("    state = running\nstate\n pid = 7\r\nlast exit code = 1\nstate =x\n"),
            (std::vector<std::string>{"state = running", "pid = 7", "last exit code = 1", "state =x"}));
  EXPECT_TRUE(launch_agent::status_lines("").empty());
  EXPECT_EQ(launch_agent::escape_xml("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
  EXPECT_EQ(launch_agent::escape_xml("&lt;"), "&amp;lt;");
}
