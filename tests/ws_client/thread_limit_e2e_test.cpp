// `vornik-agent connect` run as a user held to a limit on threads (RLIMIT_NPROC)
// while its session is open: the pool can start no thread, and neither can the
// connect loop for a new session.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/backend_peer.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "support/thread_limit.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t occurrences(const std::string& text, const std::string& of) {
  size_t n = 0;
  for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) ++n;
  return n;
}

// The session ends (the backend closes it) while the agent can start no
// thread: joining the session thread cannot be handed to the pool, which must
// not end the process. The agent lives on and keeps trying to reconnect (each
// try fails: no session thread can start), and reconnects once the limit is
// lifted. Before that, a gated mac: call the pool cannot run is answered with
// the pool's failure at once, not taken for a frozen app after its 30 s limit.
TEST(ThreadLimitE2e, ASessionEndedUnderAThreadLimitLeavesTheAgentReconnecting) {
  if (auto why = testsupport::thread_limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A user no other process runs as: the limit counts every thread of the user.
  const uid_t uid = 4'000'000 + getpid() % 1'000'000;
  testsupport::TempDir home;
  testsupport::write_file(home / "state.json", R"({"device_id":"dev-limit","device_token":"tok-limit"})");
  testsupport::write_file(home / "mac.json", R"({"permissions":{"accessibility":true,"screen_recording":true}})");
  for (const auto& p : {home.path, home / "state.json", home / "mac.json"}) ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
  testsupport::PyBackend backend;
  testsupport::BackgroundProgram agent = testsupport::agent_as(uid, home.path, backend.port());
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); }, 30)) << agent.output();
  const pid_t pid = agent.pid();
  ASSERT_TRUE(testsupport::wait_pool_emptied(pid, 40s)) << "the pool's thread never retired";
  const size_t idle_threads = testsupport::thread_count(pid);
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &inherited), 0);
  // One below its count: no thread can start even once the session thread has wound down.
  ASSERT_TRUE(testsupport::set_soft_thread_limit(pid, uid, std::to_string(idle_threads - 1)));

  auto asked = Clock::now();
  backend.send_text(
      R"({"type":"tool_call","request_id":"g1","thread_id":"th","tool":"mac:app_state","args":{"app":"Notes","_granted":["computer_use"]}})");
  json answer;
  ASSERT_TRUE(backend.wait_until(
      [&] {
        for (const auto& t : backend.texts(0)) {
          auto j = json::parse(t, nullptr, false);
          if (j.is_object() && j.value("request_id", "") == "g1") answer = j;
        }
        return answer.is_object();
      },
      60))
      << agent.output();
  auto answered = Clock::now() - asked;
  EXPECT_EQ(answer["error"], "computer use task failed: Resource temporarily unavailable") << answer.dump();
  EXPECT_LT(answered, 20s) << "answered at once, not at the 30 s limit";

  backend.command({{"cmd", "close"}, {"code", 1000}, {"reason", "bye"}});
  ASSERT_TRUE(agent.wait_output(" INFO Backend closed WS")) << agent.output();
  // The loop goes on: two tries after the session's end, each failing to start its thread.
  const std::string no_thread = " WARN WS session error error=session thread\n";
  ASSERT_TRUE(testsupport::wait_until([&] { return occurrences(agent.output(), no_thread) >= 2; }, 30s))
      << agent.output();
  char state = testsupport::proc_state(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the agent ended: " << agent.output();
  const size_t limited_threads = testsupport::thread_count(pid);

  ASSERT_TRUE(testsupport::set_soft_thread_limit(
      pid, uid, inherited.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(inherited.rlim_cur)));
  EXPECT_TRUE(backend.wait_until([&] { return !backend.texts(1).empty(); }, 30)) << agent.output();
  std::printf(
      "agent threads: idle %zu, after the session ended under the limit %zu; answer under the limit after %lld ms\n",
      idle_threads, limited_threads,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
}

}  // namespace
