// The probe's real 3 s limit: a hanging candidate is abandoned, its process
// group killed and reaped, and other tool calls are answered meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "codex_service/probe.h"
#include "support/fake_codex.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using namespace testsupport::codex;

struct Candidates {
  explicit Candidates(std::vector<std::string> list) { codex_service::settings().candidates = std::move(list); }
  ~Candidates() { codex_service::settings().candidates.reset(); }
};

// A candidate that never answers; it and a grandchild note their ids in `dir`.
fs::path hanging(const fs::path& dir) {
  std::string d = "'" + dir.string() + "'";
  return write_script(dir / "codex", "echo $$ >> " + d + "/sh.pids\nsleep 30 &\necho $! >> " + d +
                                         "/sleep.pids\nwait\necho 'codex-cli 9.0.0'");
}

std::vector<pid_t> pids_in(const fs::path& p) {
  std::vector<pid_t> out;
  std::istringstream in(fs::exists(p) ? testsupport::read_file(p) : "");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

bool dead(pid_t pid) {
  char st = testsupport::proc_state(pid);
  return st == 0 || st == 'Z';  // a killed grandchild may wait for its new parent to reap it
}

TEST(CodexProbeSlow, HangingCandidateIsAbandonedAndKilled) {
  TempDir t;
  auto hang = hanging(t / "hang");
  auto before = write_fake(t / "before/codex", "codex-cli 0.1.0");
  auto after = write_fake(t / "after/codex", "codex-cli 0.2.0");
  Candidates list({before.string(), hang.string(), after.string()});

  auto start = std::chrono::steady_clock::now();
  auto got = codex_service::resolve_codex();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, after.string());
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 30s) << "waited for the hanging candidate's 30 s sleep";

  EXPECT_TRUE(testsupport::child_pids().empty());
  auto shells = pids_in(t / "hang/sh.pids"), sleeps = pids_in(t / "hang/sleep.pids");
  ASSERT_EQ(shells.size(), 1u);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(testsupport::proc_state(shells[0]), 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return dead(sleeps[0]); }));
}

TEST(CodexProbeSlow, OtherCallsAreAnsweredWhileDetectWaits) {
  TempDir t;
  auto hang = hanging(t / "hang");
  Candidates list({hang.string()});
  // More detects than the runtime has worker threads.
  unsigned n = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<tools::Dispatched>> detects;
  for (unsigned i = 0; i < n; ++i)
    detects.push_back(boost::asio::co_spawn(runtime::io(),
                                            tools::dispatch("codex_detect", nullptr, "sandboxed", std::nullopt, 30000),
                                            boost::asio::use_future));
  ASSERT_TRUE(testsupport::wait_until([&] { return pids_in(t / "hang/sh.pids").size() >= n; }));

  auto echo = tooltest::dispatch("echo", {{"x", 1}}, "sandboxed", std::nullopt);
  EXPECT_TRUE(std::get<tools::Dispatched::Done>(echo.v).ok);
  size_t finished = 0;
  for (auto& d : detects) finished += d.wait_for(0s) == std::future_status::ready;
  EXPECT_EQ(finished, 0u);  // the echo came back while every probe was still waiting

  for (auto& d : detects) {
    auto done = std::get<tools::Dispatched::Done>(d.get().v);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ((*done.result)["installed"], false);
    EXPECT_FALSE(done.result->contains("version"));
  }
  EXPECT_TRUE(testsupport::child_pids().empty());
  for (pid_t p : pids_in(t / "hang/sleep.pids")) {
    EXPECT_TRUE(testsupport::wait_until([&] { return dead(p); }));
  }
}

}  // namespace
