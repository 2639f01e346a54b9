// shell_exec against its time limit: the kill at the limit, and a background
// job that keeps the output pipes open after the shell has exited.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

using tools::json;
using namespace std::chrono_literals;

namespace {

tools::Dispatched run(json args, uint64_t timeout_ms, std::string tool = "shell_exec") {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, tools::dispatch(tool, std::move(args), "yolo", std::nullopt, timeout_ms),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

bool alive(pid_t pid) {
  char s = testsupport::proc_state(pid);
  return s != 0 && s != 'Z';
}

}  // namespace

TEST(ShellSlow, TimeLimitKillsTheShellOnly) {
  testsupport::TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  auto d = run({{"cmd", "echo $$ > " + (dir / "sh").string() + "; sleep 30 & echo $! > " + (dir / "bg").string() +
                            "; sleep 30"}},
               1000, "bash");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.error, "Tool \"bash\" timed out");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 30s) << "waited for the shell's 30 s sleep";
  pid_t shell = std::stoi(testsupport::read_file(dir / "sh"));
  pid_t job = std::stoi(testsupport::read_file(dir / "bg"));
  EXPECT_EQ(testsupport::proc_state(shell), 0);  // killed and reaped
  EXPECT_TRUE(alive(job));                       // its own background job runs on
  ::kill(job, SIGKILL);
}

TEST(ShellSlow, BackgroundJobHoldingThePipesDoesNotHoldTheCall) {
  testsupport::TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  auto d = run({{"cmd", "sleep 30 & echo $! > " + (dir / "bg").string() + "; echo started"}}, 2000);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  ASSERT_TRUE(done.ok) << done.error.value_or("");
  EXPECT_EQ((*done.result)["stdout"], "started\n");
  EXPECT_EQ((*done.result)["exit_code"], 0);
  EXPECT_GE(elapsed, 1900ms);  // collected for the rest of the limit
  EXPECT_LT(elapsed, 30s) << "waited for the background job's 30 s sleep";
  ::kill(std::stoi(testsupport::read_file(dir / "bg")), SIGKILL);

  // The shell exits near the end of the limit (a second before it, so a busy machine still lets it
  // print): collection still gets 1 s more past its exit.
  t0 = std::chrono::steady_clock::now();
  auto late = run({{"cmd", "(sleep 30; echo never) & sleep 3; echo late"}}, 4000);
  elapsed = std::chrono::steady_clock::now() - t0;
  auto& late_done = std::get<tools::Dispatched::Done>(late.v);
  ASSERT_TRUE(late_done.ok) << late_done.error.value_or("");
  EXPECT_EQ((*late_done.result)["stdout"], "late\n");
  EXPECT_GE(elapsed, 3900ms);
}
