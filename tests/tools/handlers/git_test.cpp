#include "tools/handlers/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

tools::Dispatched git_call(std::string tool, json args, std::string mode, std::optional<std::string> root,
                           uint64_t timeout_ms = 30000) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, tools::dispatch(tool, std::move(args), mode, root, timeout_ms), asio::use_future);
  io.run();
  return fut.get();
}

const json kHardening = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};

class Git : public ::testing::Test {
 protected:
  testsupport::TempDir home, repo;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string root = repo.path.string();

  void SetUp() override {
    ::setenv("HOME", home.path.c_str(), 1);
    sh("git init -q -b main && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m first && "
       "echo one > a.txt && git add a.txt && git -c user.name=t -c user.email=t@t commit -q -m second");
  }
  void TearDown() override { ::setenv("HOME", old_home.c_str(), 1); }
  std::string sh(const std::string& script) {
    auto r = testsupport::run_program({"sh", "-c", "cd '" + root + "' && " + script});
    EXPECT_EQ(r.exit_code, 0) << script << ": " << r.err;
    return r.out;
  }
  json yolo(std::string tool, json args = json::object()) { return ok(git_call(tool, std::move(args), "yolo", root)); }
};

}  // namespace

TEST_F(Git, ArgumentVectorsAndResults) {
  auto st = yolo("git_status");
  EXPECT_EQ(st["args"], json({"status", "--short", "--branch"}));
  EXPECT_EQ(st["exit_code"], 0);
  EXPECT_EQ(st["stdout"], "## main\n");
  EXPECT_EQ(st["stderr"], "");

  struct LogCase {
    json n;
    std::string want;
  } logs[] = {{500, "200"}, {0, "0"}, {"3", "10"}, {-1, "10"}, {2.5, "10"}, {nullptr, "10"}, {1, "1"}};
  for (auto& c : logs) {
    json args = json::object();
    if (!c.n.is_null()) args["n"] = c.n;
    auto r = yolo("git_log", args);
    EXPECT_EQ(r["args"], json({"log", "--oneline", "--decorate", "-n", c.want})) << c.n;
  }
  EXPECT_EQ(yolo("git_log", {{"n", 0}})["stdout"], "");
  EXPECT_NE(yolo("git_log", {{"n", 1}})["stdout"].get<std::string>().find("second"), std::string::npos);

  sh("echo two >> a.txt");
  auto diff = yolo("git_diff", {{"path", "a.txt"}});
  EXPECT_EQ(diff["args"], json({"diff", "--", "a.txt"}));
  EXPECT_NE(diff["stdout"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(yolo("git_diff", {{"path", 5}})["args"], json({"diff"}));

  EXPECT_EQ(yolo("git_branch")["stdout"], "main\n");
  auto br = yolo("git_branch", {{"name", "feature"}});
  EXPECT_EQ(br["args"], json({"branch", "--end-of-options", "feature"}));
  EXPECT_EQ(br["exit_code"], 0);
  auto dash = yolo("git_branch", {{"name", "-d"}});  // a name, never an option
  EXPECT_NE(dash["exit_code"], 0);
  EXPECT_NE(dash["stderr"].get<std::string>().find("'-d' is not a valid branch name"), std::string::npos) << dash;

  sh("git stash -q");
  auto co = yolo("git_checkout", {{"ref", "feature"}});
  EXPECT_EQ(co["args"], json({"checkout", "feature", "--"}));
  EXPECT_EQ(co["exit_code"], 0);
  EXPECT_EQ(yolo("git_branch")["stdout"], "feature\n");
}

TEST_F(Git, CheckoutNeverDiscardsChanges) {
  sh("echo changed > a.txt");
  auto r = yolo("git_checkout", {{"ref", "a.txt"}});
  EXPECT_NE(r["exit_code"], 0);
  EXPECT_EQ(testsupport::read_file(repo / "a.txt"), "changed\n");
  EXPECT_EQ(error(git_call("git_checkout", {{"ref", "-f"}}, "yolo", root)),
            "invalid_args: ref must not begin with '-'");
  EXPECT_EQ(error(git_call("git_checkout", {{"ref", 1}}, "yolo", root)), "invalid_args: missing required arg \"ref\"");
  EXPECT_EQ(error(git_call("git_commit", json::object(), "yolo", root)),
            "invalid_args: missing required arg \"message\"");
}

TEST_F(Git, CommitStagesAndUsesTheAgentIdentity) {
  testsupport::write_file(repo / "b.txt", "b\n");
  testsupport::write_file(repo / "c.txt", "c\n");
  auto r = yolo("git_commit", {{"message", "agent work"}, {"files", {"b.txt", 7, "missing.txt"}}});
  EXPECT_EQ(r["args"], json({"-c", "user.name=vornik-agent", "-c", "user.email=agent@vornik-agent.local", "commit",
                             "-m", "agent work"}));
  EXPECT_EQ(r["exit_code"], 0) << r;
  EXPECT_EQ(sh("git log -1 --format='%an <%ae> %s'"), "vornik-agent <agent@vornik-agent.local> agent work\n");
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "b.txt\n");  // c.txt was not named

  // Files given as numbers only: everything is staged.
  EXPECT_EQ(yolo("git_commit", {{"message", "all"}, {"files", {1, 2}}})["exit_code"], 0);
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "c.txt\n");
  // Nothing to commit: git's message and status, not an error.
  auto empty = yolo("git_commit", {{"message", "none"}});
  EXPECT_NE(empty["exit_code"], 0);
  EXPECT_NE(empty["stdout"].get<std::string>().find("nothing to commit"), std::string::npos) << empty;

  // The second of three files outside the root: the first stays staged, no commit.
  testsupport::write_file(repo / "d.txt", "d\n");
  testsupport::write_file(repo / "e.txt", "e\n");
  auto head = sh("git rev-parse HEAD");
  EXPECT_TRUE(
      error(git_call("git_commit", {{"message", "x"}, {"files", {"d.txt", "../out.txt", "e.txt"}}}, "sandboxed", root))
          .starts_with("grant fs_full: "));
  EXPECT_EQ(sh("git diff --cached --name-only"), "d.txt\n");
  EXPECT_EQ(sh("git rev-parse HEAD"), head);
}

TEST_F(Git, RootRequiredAndRepositoryless) {
  EXPECT_EQ(error(git_call("git_status", nullptr, "yolo", std::nullopt)),
            "invalid_args: git tools require a workspace_root from the dispatcher");
  // Sandboxed without a root, a path meets the jail first.
  EXPECT_TRUE(error(git_call("git_diff", {{"path", "a"}}, "sandboxed", std::nullopt))
                  .starts_with("grant fs_full: Sandboxed mode requires a workspace_root"));
  testsupport::TempDir plain;
  auto r = ok(git_call("git_status", nullptr, "yolo", plain.path.string()));
  EXPECT_NE(r["exit_code"], 0);
  EXPECT_NE(r["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
  EXPECT_EQ(error(git_call("git_status", nullptr, "yolo", (plain / "missing").string())),
            "git status --short --branch spawn: No such file or directory (os error 2)");
}

// A sandboxed git_call rewrites an existing executable hook through write_file:
// git must not run it unless shell commands are allowed.
TEST_F(Git, RewrittenHookRunsOnlyWhereShellCommandsMay) {
  auto hook = repo / ".git/hooks/pre-commit";
  testsupport::write_file(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  auto w = git_call("write_file", {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\ntouch \"$PWD/ran\"\n"}},
                    "sandboxed", root);
  ASSERT_TRUE(std::get<tools::Dispatched::Done>(w.v).ok);

  testsupport::write_file(repo / "f.txt", "f\n");
  auto sandboxed = ok(git_call("git_commit", {{"message", "s"}}, "sandboxed", root));
  EXPECT_EQ(sandboxed["exit_code"], 0) << sandboxed;
  EXPECT_EQ(json(std::vector<json>(sandboxed["args"].begin(), sandboxed["args"].begin() + 4)), kHardening);
  EXPECT_FALSE(std::filesystem::exists(repo / "ran"));
  EXPECT_EQ(ok(git_call("git_status", nullptr, "sandboxed", root))["args"][1], "core.hooksPath=/dev/null");

  // With the gate open ("shell_free"), nothing is added.
  testsupport::write_file(tools::sandbox::settings_path(home.path.string()), R"({"shell_free": true})");
  EXPECT_EQ(ok(git_call("git_status", nullptr, "sandboxed", root))["args"][0], "status");
  std::filesystem::remove(tools::sandbox::settings_path(home.path.string()));

  testsupport::write_file(repo / "g.txt", "g\n");
  auto elevated = yolo("git_commit", {{"message", "y"}});
  EXPECT_EQ(elevated["exit_code"], 0) << elevated;
  EXPECT_EQ(elevated["args"][0], "-c");
  EXPECT_EQ(elevated["args"][1], "user.name=vornik-agent");
  EXPECT_TRUE(std::filesystem::exists(repo / "ran"));
}
