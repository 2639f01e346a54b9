// The connect loop against a backend that closes, resets and stalls at every
// stage of a session, ten times each, with the session's timings shortened.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>

#include "support/hostile_peer.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "util/runtime.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Ten closes, resets and stalls at each stage: every one ends in a reconnect,
// no call is answered twice, and descriptors and threads come back.
TEST(Reconnect, ClosesResetsAndStallsAtEveryStage) {
  auto logs = capture_logs();
  std::vector<Plan> plans;
  for (int round = 0; round < 11; ++round)
    for (Stage s : {Stage::Accept, Stage::Upgrade, Stage::Register, Stage::Running})
      for (Act a : {Act::Close, Act::Reset, Act::Stall}) plans.push_back({s, a});
  HostilePeer peer(plans);
  ReconnectLoop loop(peer.url());

  // A first round creates what lives on once made (the runtime's threads,
  // the peer's timer), then the baseline is taken.
  loop.sessions = 12;
  loop.run();
  ASSERT_TRUE(wait_for([&] { return peer.ended() >= 12; }, kWaitLimit)) << peer.ended();
  ASSERT_EQ(peer.ended(), 12u);
  plans.erase(plans.begin(), plans.begin() + 12);
  testsupport::ProcWatch watch;
  const size_t threads_before = thread_count();

  logs->clear();
  loop.sessions = plans.size();
  loop.run();
  ASSERT_TRUE(wait_for([&] { return peer.ended() >= 12 + plans.size(); }, kWaitLimit)) << peer.ended();
  EXPECT_EQ(peer.ended(), 12 + plans.size());
  EXPECT_EQ(peer.accepted(), 12 + plans.size());

  // Every call answered at most once; those answered before the act exactly once.
  auto answers = peer.answers();
  for (auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  for (auto& id : peer.sent())
    if (id.starts_with("c")) EXPECT_EQ(answers[id], 1) << id;
  EXPECT_EQ(peer.sent().size(), 11 * 3 * (peer.calls_per_session + 2));

  // Failures before the register frame are session errors; the rest end cleanly.
  EXPECT_EQ(logs->matching("WS session error").size() + logs->matching("WS session ended cleanly").size(),
            plans.size());
  EXPECT_EQ(logs->matching("Reconnecting").size(), plans.size());
  EXPECT_EQ(logs->matching("WS session error").size(), 60u);  // accept and upgrade stages
  // A writer stopped by the session's end is not a failure.
  EXPECT_EQ(logs->matching(" WARN WS write failed error=Operation canceled").size(), 0u);

  EXPECT_TRUE(watch.wait_fds_back(kWaitLimit)) << watch.fd_report();
  // Blocking-pool threads idle out after 10 s.
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threads_before; }, 10s + kWaitLimit))
      << thread_count() << " threads, " << threads_before << " before";
  // What the run went through, for the record.
  ASSERT_GE(answers.size(), 11 * 3 * peer.calls_per_session);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "sessions %zu, session errors %zu, writes stopped by teardown (debug) %zu, answers %zu, peak RSS %ld KiB\n",
      plans.size(), logs->matching("WS session error").size(),
      logs->matching(" DEBUG WS write failed error=Operation canceled").size(), answers.size(), ru.ru_maxrss);
}

}  // namespace
