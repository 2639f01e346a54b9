#include "tools/handlers/shell.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <sstream>

#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/core/sandbox.h"
#include "tools/dispatch/dispatch.h"
#include "tools/tool_call.h"

namespace asio = boost::asio;
using tools::json;
using tooltest::error;
using tooltest::ok;

namespace {

struct Call {
  std::string tool = "shell_exec";
  std::string mode = "yolo";
  std::optional<std::string> root;
  uint64_t timeout_ms = 30000;
};

tools::Dispatched run(json args, const Call& c = {}) {
  asio::io_context io;
  auto fut =
      asio::co_spawn(io, tools::dispatch(c.tool, std::move(args), c.mode, c.root, c.timeout_ms), asio::use_future);
  io.run();
  return fut.get();
}

// Each test gets a HOME of its own, so the desktop app's settings are its own.
class Shell : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override { ::setenv("HOME", home.path.c_str(), 1); }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
  void shell_free(const std::string& settings) {
    testsupport::write_file(tools::sandbox::settings_path(home.path.string()), settings);
  }
};

}  // namespace

TEST_F(Shell, ResultShapeAndExitCodes) {
  auto r = ok(run({{"cmd", "echo out; echo err >&2"}}));
  EXPECT_EQ(r, json({{"cmd", "echo out; echo err >&2"},
                     {"cwd", nullptr},
                     {"exit_code", 0},
                     {"stderr", "err\n"},
                     {"stdout", "out\n"}}));
  EXPECT_EQ(ok(run({{"cmd", "exit 3"}}))["exit_code"], 3);
  EXPECT_EQ(ok(run({{"cmd", "kill -9 $$"}}))["exit_code"], nullptr);
  EXPECT_EQ(ok(run({{"cmd", "printf 'a\\377b'"}}))["stdout"],
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ok(run({{"command", "echo alt"}}))["stdout"], "alt\n");
  EXPECT_EQ(ok(run({{"cmd", "cat; echo done"}}))["stdout"], "done\n");  // input is the null device
  // "bash" is the same handler.
  EXPECT_EQ(ok(run({{"cmd", "echo b"}}, {.tool = "bash"}))["stdout"], "b\n");
  // The first key present wins, whatever its type.
  EXPECT_EQ(error(run({{"cmd", 5}, {"command", "echo x"}})), "invalid_args: missing required arg \"cmd\"");
  EXPECT_EQ(error(run(json::array())), "invalid_args: missing required arg \"cmd\"");
  // Invalid arguments win over a closed gate.
  EXPECT_EQ(error(run({{"command", nullptr}}, {.mode = "sandboxed", .root = work.path.string()})),
            "invalid_args: missing required arg \"cmd\"");
}

TEST_F(Shell, EnvironmentHoldsOnlyPathAndHome) {
  ::setenv("VORNIK_SHELL_SECRET", "x", 1);
  auto out = ok(run({{"cmd", "env"}}))["stdout"].get<std::string>();
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
  names.erase("PWD");  // the shell sets this one itself
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH"})) << out;
  EXPECT_NE(out.find("HOME=" + home.path.string() + "\n"), std::string::npos);
}

TEST_F(Shell, OutputCapAndMarker) {
  const std::string marker = "\n[...truncated, output exceeded 1MB]";
  auto endless = ok(run({{"cmd", "yes"}}))["stdout"].get<std::string>();
  EXPECT_EQ(endless.size(), 1000000 + marker.size());
  EXPECT_TRUE(endless.ends_with("y\n" + marker));
  auto exact = ok(run({{"cmd", "head -c 1000000 /dev/zero | tr '\\0' x; echo e >&2"}}));
  EXPECT_EQ(exact["stdout"], std::string(1000000, 'x') + marker);
  EXPECT_EQ(exact["stderr"], "e\n");
  EXPECT_EQ(ok(run({{"cmd", "head -c 999999 /dev/zero"}}))["stdout"].get<std::string>().size(), 999999u);
}

TEST_F(Shell, WorkingFolderAndJail) {
  std::filesystem::create_directories(work / "sub");
  auto root = work.path.string();
  auto real = std::filesystem::canonical(work.path).string();
  Call c{.mode = "sandboxed", .root = root};
  auto r = ok(run({{"cmd", "pwd"}, {"_builtin", true}}, c));
  EXPECT_EQ(r["cwd"], root);  // as sent
  EXPECT_EQ(r["stdout"], real + "\n");
  auto sub = ok(run({{"cmd", "pwd"}, {"_builtin", true}, {"workdir", "sub"}}, c));
  EXPECT_EQ(sub["cwd"], real + "/sub");
  EXPECT_EQ(sub["stdout"], real + "/sub\n");
  // A "cwd" that is not text counts as none, even with "workdir" present.
  EXPECT_EQ(ok(run({{"cmd", "pwd"}, {"_builtin", true}, {"cwd", 1}, {"workdir", "sub"}}, c))["cwd"], root);
  EXPECT_TRUE(error(run({{"cmd", "pwd"}, {"_builtin", true}, {"cwd", "../.."}}, c)).starts_with("grant fs_full: "));
  EXPECT_TRUE(error(run({{"cmd", "pwd"}, {"_builtin", true}, {"cwd", "/etc"}}, c)).starts_with("grant fs_full: "));
  EXPECT_EQ(error(run({{"cmd", "pwd"}, {"_builtin", true}, {"cwd", "missing"}}, c)),
            "shell_exec spawn: No such file or directory (os error 2)");
  // No root and no folder: the agent's own folder (only a given folder meets the jail).
  EXPECT_EQ(ok(run({{"cmd", "pwd"}, {"_builtin", true}}, {.mode = "sandboxed"}))["cwd"], nullptr);
  EXPECT_TRUE(error(run({{"cmd", "pwd"}, {"_builtin", true}, {"cwd", "x"}}, {.mode = "sandboxed"}))
                  .starts_with("grant fs_full: Sandboxed mode requires a workspace_root"));
}

TEST_F(Shell, GateRefusesUnlessLifted) {
  auto root = work.path.string();
  Call sandboxed{.mode = "sandboxed", .root = root};
  const std::string refused = "grant shell_full: 这台 Mac 没打开「允许 Tamo 跑命令」，这条要你点头";
  EXPECT_EQ(error(run({{"cmd", "echo hi"}}, sandboxed)), refused);
  EXPECT_EQ(error(run({{"cmd", "echo hi"}, {"_builtin", "true"}}, sandboxed)), refused);
  EXPECT_EQ(ok(run({{"cmd", "echo hi"}, {"_builtin", true}}, sandboxed))["stdout"], "hi\n");
  EXPECT_EQ(ok(run({{"cmd", "echo hi"}}, {.mode = "yolo", .root = root}))["stdout"], "hi\n");
  shell_free(R"({"shell_free": true})");
  EXPECT_EQ(ok(run({{"cmd", "echo hi"}}, sandboxed))["stdout"], "hi\n");
  shell_free(R"({"shell_free": 1})");
  EXPECT_EQ(error(run({{"cmd", "echo hi"}}, sandboxed)), refused);
}

TEST_F(Shell, ZNoZombiesAndDescriptorsBack) {
  (void)run({{"cmd", "true"}});
  testsupport::ProcWatch watch;
  for (int i = 0; i < 10; ++i) {
    (void)run({{"cmd", "echo $$; yes | head -c 100000 >/dev/null"}});
    (void)run({{"cmd", "exit 1"}}, {.tool = "bash"});
  }
  EXPECT_TRUE(watch.wait_children_gone(testsupport::kWaitLimit));
  EXPECT_TRUE(watch.wait_fds_back(testsupport::kWaitLimit)) << watch.fd_report();
}
