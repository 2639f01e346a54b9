// A git call that outlives the call's time limit: Timeout, git left to end on
// its own and reaped then.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

using namespace std::chrono_literals;

TEST(GitSlow, TimeLimitLeavesGitToFinish) {
  testsupport::TempDir repo;
  auto r = testsupport::run_program({"sh", "-c", "cd '" + repo.path.string() + "' && git init -q && echo x > f"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto hook = repo / ".git/hooks/pre-commit";
  testsupport::write_file(hook, "#!/bin/sh\nsleep 20\ntouch \"$PWD/hook-done\"\n");
  ::chmod(hook.c_str(), 0755);
  auto run = [&](const char* tool, uint64_t timeout_ms) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io, tools::dispatch(tool, {{"message", "m"}}, "yolo", repo.path.string(), timeout_ms), boost::asio::use_future);
    io.run();
    return fut.get();
  };
  (void)run("git_status", 10000);  // the runtime's own descriptors come first
  testsupport::ProcWatch watch;
  auto t0 = std::chrono::steady_clock::now();
  auto d = run("git_commit", 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "answered at the 1 s limit, not after the 20 s hook";
  EXPECT_EQ(std::get<tools::Dispatched::Done>(d.v).error, "Tool \"git_commit\" timed out");
  EXPECT_FALSE(std::filesystem::exists(repo / "hook-done"));
  // git was not killed: the hook finishes, and nothing is left unreaped.
  EXPECT_TRUE(watch.wait_children_gone(testsupport::kWaitLimit));
  EXPECT_TRUE(std::filesystem::exists(repo / "hook-done"));
  EXPECT_TRUE(watch.wait_fds_back(10s)) << watch.fd_report();
}
