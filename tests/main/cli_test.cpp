// The command line: the parsed record (in-process) and the binary's own
// reports, exit codes and streams.
#include "main/cli.h"

#include <gtest/gtest.h>

#include <map>

#include "build_config.h"
#include "support/support.h"

using testsupport::run_agent;

namespace {

std::map<std::string, std::string> g_env;

cli::Cli parse_ok(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  g_env = std::move(env);
  auto r = cli::try_parse(args, [](const char* n) -> const char* {
    auto it = g_env.find(n);
    return it == g_env.end() ? nullptr : it->second.c_str();
  });
  if (auto* e = std::get_if<cli::Exit>(&r)) {
    ADD_FAILURE() << "parse failed: " << e->err << e->out;
    return {};
  }
  return std::get<cli::Cli>(r);
}

template <class T>
T cmd(const cli::Cli& c) {
  if (!c.command || !std::holds_alternative<T>(*c.command)) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return std::get<T>(*c.command);
}

}  // namespace

TEST(CliParse, DefaultsAndOptionalValues) {
  auto none = parse_ok({});
  EXPECT_FALSE(none.install_daemon || none.uninstall_daemon || none.status);
  EXPECT_FALSE(none.command);

  auto e = cmd<cli::Enroll>(parse_ok({"enroll", "tok"}));
  EXPECT_EQ(e.session_token, "tok");
  EXPECT_EQ(e.display_name, "Mac");
  EXPECT_EQ(e.platform, "macos");
  EXPECT_FALSE(e.hostname);

  auto s = cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "/tmp/x.jpg"}));
  EXPECT_EQ(s.out, "/tmp/x.jpg");
  EXPECT_EQ(s.display, 0);
  EXPECT_EQ(s.max_width, 0);
  EXPECT_EQ(s.quality, 0.0);

  auto c = cmd<cli::TestClick>(parse_ok({"test-click", "10", "20"}));
  EXPECT_EQ(c.x, 10.0);
  EXPECT_EQ(c.y, 20.0);
  EXPECT_EQ(c.button, "left");
  EXPECT_FALSE(c.target_pid);

  EXPECT_EQ(cmd<cli::TestAxTree>(parse_ok({"test-ax-tree", "com.apple.Safari"})).depth, 3u);

  auto t = cmd<cli::TestTool>(parse_ok({"test-tool", "echo"}));
  EXPECT_EQ(t.args, "{}");
  EXPECT_EQ(t.wait_secs, 0u);
  EXPECT_FALSE(t.shot_out);

  auto r = cmd<cli::TccRequest>(parse_ok({"tcc-request", "automation"}));
  EXPECT_EQ(r.category, "automation");
  EXPECT_EQ(r.apps, "");

  auto k = cmd<cli::TestKey>(parse_ok({"test-key", "0x24"}));
  EXPECT_EQ(k.keycode, "0x24");
  EXPECT_EQ(k.mods, "");
}

TEST(CliParse, ValuesConvertStrictly) {
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--display", "010"})).display, 10);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--display=+7"})).display, 7);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--display", "-1"})).display, -1);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--display", "-2147483648"})).display,
            INT32_MIN);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--quality", "1e-1"})).quality, 0.1);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--quality", ".5"})).quality, 0.5);
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "o", "--quality", "5."})).quality, 5.0);
  auto click = cmd<cli::TestClick>(parse_ok({"test-click", "-5.5", "20", "--button", "MIDDLE", "--target-pid", "42"}));
  EXPECT_EQ(click.x, -5.5);
  EXPECT_EQ(click.button, "MIDDLE");
  EXPECT_EQ(click.target_pid, 42);
  EXPECT_EQ(cmd<cli::TestAxTree>(parse_ok({"test-ax-tree", "x", "--depth", "4294967295"})).depth, 4294967295u);
  EXPECT_EQ(cmd<cli::TestTool>(parse_ok({"test-tool", "x", "--wait-secs", "18446744073709551615"})).wait_secs,
            UINT64_MAX);
  // Paths keep their bytes; "--" ends the options.
  EXPECT_EQ(cmd<cli::TestScreenshot>(parse_ok({"test-screenshot", "a\xff.jpg"})).out.native(), "a\xff.jpg");
  EXPECT_EQ(cmd<cli::TestType>(parse_ok({"test-type", "--", "--help"})).text, "--help");
  auto tool = cmd<cli::TestTool>(parse_ok({"test-tool", "read_file", "[1,2]", "--shot-out", "/tmp/s.jpg"}));
  EXPECT_EQ(tool.args, "[1,2]");
  EXPECT_EQ(tool.shot_out, std::filesystem::path("/tmp/s.jpg"));
}

TEST(CliParse, SessionTokenFallsBackToTheEnvironment) {
  EXPECT_EQ(cmd<cli::Enroll>(parse_ok({"enroll"}, {{"VORNIK_SESSION_TOKEN", "from-env"}})).session_token, "from-env");
  EXPECT_EQ(cmd<cli::Enroll>(parse_ok({"enroll", "argv"}, {{"VORNIK_SESSION_TOKEN", "from-env"}})).session_token,
            "argv");
}

TEST(CliParse, FlagsParseBesideASubcommand) {
  auto c = parse_ok({"--status", "enroll", "tok"});
  EXPECT_TRUE(c.status);
  EXPECT_EQ(cmd<cli::Enroll>(c).session_token, "tok");
  EXPECT_EQ(cli::command_name(*c.command), "enroll");
  EXPECT_EQ(cli::command_name(cli::Cmd(cli::ListInstalledApps{})), "list-installed-apps");
}

// ---- the built binary ----

struct UsageCase {
  std::vector<std::string> args;
  std::string first_line;  // the parser's message, the line after "error: "
  std::string usage;       // the usage line it shows
};

TEST(CliBinary, UsageErrorsExit2OnStandardError) {
  const std::string top = "vornik-agent [OPTIONS] [COMMAND]";
  const std::vector<UsageCase> cases = {
      {{"--bogus"}, "unexpected argument '--bogus' found", top},
      {{"-h"}, "unexpected argument '-h' found", top},
      {{"-V"}, "unexpected argument '-V' found", top},
      {{"bogus"}, "unrecognized subcommand 'bogus'", top},
      {{"--install-daemon", "--status"}, "the argument '--install-daemon' cannot be used with '--status'", top},
      {{"--install-daemon", "--uninstall-daemon", "--status"},
       "the argument '--install-daemon' cannot be used with '--uninstall-daemon'",
       top},
      {{"--uninstall-daemon", "--status"}, "the argument '--uninstall-daemon' cannot be used with '--status'", top},
      {{"--status", "--status"}, "the argument '--status' cannot be used multiple times", top},
      {{"--status=yes"}, "unexpected value 'yes' for '--status' found; no more were expected", top},
      {{"connect", "--version"}, "unexpected argument '--version' found", "vornik-agent connect"},
      {{"connect", "extra"}, "unexpected argument 'extra' found", "vornik-agent connect"},
      {{"connect", "--status"}, "unexpected argument '--status' found", "vornik-agent connect"},
      {{"enroll"},
       "the following required arguments were not provided:",
       "vornik-agent enroll [OPTIONS] <SESSION_TOKEN>"},
      {{"enroll", "tok", "--display-name"},
       "a value is required for '--display-name <DISPLAY_NAME>' but none was supplied",
       "vornik-agent enroll [OPTIONS] <SESSION_TOKEN>"},
      {{"enroll", "tok", "--platform", "a", "--platform", "b"},
       "the argument '--platform <PLATFORM>' cannot be used multiple times",
       "vornik-agent enroll [OPTIONS] <SESSION_TOKEN>"},
      {{"enroll", "tok\xff"},
       "invalid UTF-8 was detected in one or more arguments",
       "vornik-agent enroll [OPTIONS] <SESSION_TOKEN>"},
      {{"test-screenshot", "o", "--display", "2147483648"},
       "invalid value '2147483648' for '--display <DISPLAY>': 2147483648 is not in -2147483648..=2147483647",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-screenshot", "o", "--display", "0x10"},
       "invalid value '0x10' for '--display <DISPLAY>': invalid digit found in string",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-screenshot", "o", "--max-width", ""},
       "invalid value '' for '--max-width <MAX_WIDTH>': cannot parse integer from empty string",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-screenshot", "o", "--quality", "inf"},
       "invalid value 'inf' for '--quality <QUALITY>': invalid float literal",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-screenshot", "o", "--quality", "0x1p3"},
       "invalid value '0x1p3' for '--quality <QUALITY>': invalid float literal",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-screenshot", "o", "--quality", "nan"},
       "invalid value 'nan' for '--quality <QUALITY>': invalid float literal",
       "vornik-agent test-screenshot [OPTIONS] <OUT>"},
      {{"test-click", "10"},
       "the following required arguments were not provided:",
       "vornik-agent test-click [OPTIONS] <X> <Y>"},
      {{"test-click", "a", "1"},
       "invalid value 'a' for '<X>': invalid float literal",
       "vornik-agent test-click [OPTIONS] <X> <Y>"},
      {{"test-click", "1", "2", "--target-pid", "1.5"},
       "invalid value '1.5' for '--target-pid <TARGET_PID>': invalid digit found in string",
       "vornik-agent test-click [OPTIONS] <X> <Y>"},
      {{"test-ax-tree", "x", "--depth", "-1"},
       "invalid value '-1' for '--depth <DEPTH>': -1 is not in 0..=4294967295",
       "vornik-agent test-ax-tree [OPTIONS] <TARGET>"},
      {{"test-ax-tree", "x", "--depth", "4294967296"},
       "invalid value '4294967296' for '--depth <DEPTH>': 4294967296 is not in 0..=4294967295",
       "vornik-agent test-ax-tree [OPTIONS] <TARGET>"},
      {{"test-tool", "x", "--wait-secs", "-1"},
       "invalid value '-1' for '--wait-secs <WAIT_SECS>': invalid digit found in string",
       "vornik-agent test-tool [OPTIONS] <TOOL> [ARGS]"},
      {{"test-tool", "x", "--wait-secs", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--wait-secs <WAIT_SECS>': number too large to fit in target type",
       "vornik-agent test-tool [OPTIONS] <TOOL> [ARGS]"},
      {{"test-tool", "x", "{}", "more"},
       "unexpected argument 'more' found",
       "vornik-agent test-tool [OPTIONS] <TOOL> [ARGS]"},
      {{"test-type", "-x"}, "unexpected argument '-x' found", "vornik-agent test-type [OPTIONS] <TEXT>"},
      {{"tcc-request"},
       "the following required arguments were not provided:",
       "vornik-agent tcc-request [OPTIONS] <CATEGORY>"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", top},
  };
  for (const auto& c : cases) {
    auto r = run_agent(c.args, {{"VORNIK_SESSION_TOKEN", std::nullopt}});
    std::string label = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    auto nl = r.err.find('\n');
    EXPECT_EQ(r.err.substr(0, nl), "error: " + c.first_line) << label;
    EXPECT_NE(r.err.find("\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n"), std::string::npos)
        << label << "\n"
        << r.err;
  }
}

TEST(CliBinary, MissingArgumentsAreNamed) {
  auto r = run_agent({"test-ax-set", "app"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: the following required arguments were not provided:\n  <PATH>\n  <VALUE>\n\n"
            "Usage: vornik-agent test-ax-set <TARGET> <PATH> <VALUE>\n\nFor more information, try '--help'.\n");
}

TEST(CliBinary, NoCommandPrintsTheHint) {
  auto r = run_agent({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vornik-agent: pass a subcommand (enroll/connect/forget) or a daemon flag\n"
            "Try `vornik-agent --help`\n");
}

TEST(CliBinary, VersionAndHelp) {
  auto v = run_agent({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "vornik-agent " VORNIK_VERSION "\n");
  EXPECT_EQ(v.err, "");

  auto h = run_agent({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(
      h.out.rfind("Vornik local-runtime sidecar — Mac thin tool executor\n\nUsage: vornik-agent [OPTIONS] [COMMAND]\n",
                  0),
      0u);
  for (const char* name : {"enroll", "connect", "forget", "test-screenshot", "test-applescript", "test-list-apps",
                           "test-focus-app", "test-click", "test-type", "test-key", "test-ax-tree", "test-ax-click",
                           "test-ax-set", "tcc-status", "tcc-request", "list-installed-apps", "help"})
    EXPECT_NE(h.out.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  EXPECT_EQ(h.out.find("test-tool"), std::string::npos);
  for (const char* flag : {"--install-daemon", "--uninstall-daemon", "--status", "--help", "--version"})
    EXPECT_NE(h.out.find("\n  " + std::string(flag) + " "), std::string::npos) << flag;
  EXPECT_NE(
      h.out.find("Install + load the launchd daemon (~/Library/LaunchAgents/...). Mutually exclusive with subcommand"),
      std::string::npos);

  // The help subcommand prints the same pages.
  EXPECT_EQ(run_agent({"help"}).out, h.out);
  auto enroll = run_agent({"enroll", "--help"});
  EXPECT_EQ(enroll.exit_code, 0);
  EXPECT_EQ(run_agent({"help", "enroll"}).out, enroll.out);
  EXPECT_NE(enroll.out.find("VORNIK_SESSION_TOKEN"), std::string::npos);
  // The variable's name is shown, never its value.
  EXPECT_EQ(run_agent({"enroll", "--help"}, {{"VORNIK_SESSION_TOKEN", "s3cret"}}).out.find("s3cret"),
            std::string::npos);

  auto tcc = run_agent({"tcc-request", "--help"});
  EXPECT_EQ(tcc.out.rfind("Trigger a TCC permission request.\n", 0), 0u);
  EXPECT_NE(tcc.out.find("macOS-only."), std::string::npos);
  for (const char* c : {"`accessibility`", "`screen_recording`", "`automation`"})
    EXPECT_NE(tcc.out.find(c), std::string::npos);

  // The hidden command has its own help all the same.
  auto tool = run_agent({"test-tool", "--help"});
  EXPECT_EQ(tool.exit_code, 0);
  EXPECT_NE(tool.out.find("--wait-secs <WAIT_SECS>"), std::string::npos);
  // --help wins over a missing required argument.
  EXPECT_EQ(run_agent({"test-ax-set", "--help"}).exit_code, 0);
}

TEST(CliBinary, ParsedValuesReachTheCommand) {
  // Past the parser these end in the command's own report, never in a usage error.
  const std::map<std::string, std::optional<std::string>> env = {{"VORNIK_BACKEND_URL", "http://127.0.0.1:1"},
                                                                 {"HOME", "/nonexistent-home"}};
  EXPECT_NE(run_agent({"test-screenshot", "/nonexistent/x.jpg", "--display", "010"}, env).exit_code, 2);
  auto with_env = env;
  with_env["VORNIK_SESSION_TOKEN"] = "tok";
  EXPECT_NE(run_agent({"enroll"}, with_env).exit_code, 2);
  with_env["VORNIK_SESSION_TOKEN"] = std::nullopt;
  EXPECT_EQ(run_agent({"enroll"}, with_env).exit_code, 2);
}
