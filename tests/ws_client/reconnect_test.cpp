// The session's dial against a peer that accepts TCP and never answers, and
// through a name lookup that never answers, with the limit shortened through
// the session's timings record.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "support/hostile_peer.h"
#include "support/stalled_lookups.h"
#include "support/support.h"
#include "util/runtime.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A peer that accepts TCP and never answers used to hold the dial for ever;
// now the dial's limit fails the session and the back-off goes on.
TEST(Reconnect, ASilentPeerFailsTheDialAtItsLimitAndTheLoopReconnects) {
  auto logs = capture_logs();
  HostilePeer peer({{Stage::Accept, Act::Stall},
                    {Stage::Accept, Act::Stall},
                    {Stage::Upgrade, Act::Stall},
                    {Stage::Accept, Act::Stall}});
  ReconnectLoop loop(peer.url());

  // One session alone: the limit's expiry is a failed connect.
  std::vector<std::chrono::steady_clock::time_point> began{std::chrono::steady_clock::now()};
  auto one =
      asio::co_spawn(runtime::io(), ws_client::run_one_session_with(loop.options, "tok", "dev"), asio::use_future);
  ASSERT_EQ(one.wait_for(kWaitLimit), std::future_status::ready);
  auto r = one.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "WS handshake failed: dial timed out after 300ms");

  // In the loop, each silent peer costs one limit and the back-off goes on.
  loop.sessions = 3;
  auto started = std::chrono::steady_clock::now();
  loop.run();
  auto took = std::chrono::steady_clock::now() - started;
  began.insert(began.end(), loop.started.begin(), loop.started.end());
  EXPECT_EQ(peer.accepted(), 4u);
  auto errors = logs->matching("WS session error");
  ASSERT_EQ(errors.size(), 3u);
  for (auto& e : errors) EXPECT_EQ(e, " WARN WS session error error=WS handshake failed\n");
  EXPECT_EQ(logs->matching("Reconnecting").size(), 3u);
  // The agent dropped each connection at the limit, not before: measured from
  // before the session began to when the peer saw the close, which a busy
  // machine can only lengthen (the accept, which it delays, is not the start).
  ASSERT_TRUE(wait_for([&] { return peer.ended() >= 4; }, kWaitLimit));
  EXPECT_EQ(peer.ended(), 4u);
  auto closed = peer.closed_at();
  ASSERT_EQ(began.size(), 4u);
  ASSERT_EQ(closed.size(), 4u);
  for (size_t i = 0; i < closed.size(); ++i) EXPECT_GE(closed[i] - began[i], loop.options.timings.dial) << i;
  EXPECT_GE(took, 900ms);
}

// A name lookup that never answers costs the dial its limit and no more: the
// session fails, the loop goes on, and later dials do not wait for it.
TEST(Reconnect, AHungLookupFailsTheDialAtItsLimitAndTheLoopReconnects) {
  auto logs = capture_logs();
  StalledLookups lookups(2);
  HostilePeer peer({{Stage::Register, Act::Close}, {Stage::Register, Act::Close}});
  ReconnectLoop loop(peer.url());

  auto one =
      asio::co_spawn(runtime::io(), ws_client::run_one_session_with(loop.options, "tok", "dev"), asio::use_future);
  ASSERT_EQ(one.wait_for(kWaitLimit), std::future_status::ready) << "the limit, not the lookup, ends the dial";
  auto r = one.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "WS handshake failed: dial timed out after 300ms");

  // The first session of the loop hangs in its lookup too; the next two reach the peer.
  loop.sessions = 3;
  loop.run();
  EXPECT_EQ(peer.accepted(), 2u);
  EXPECT_EQ(logs->matching("WS session error").size(), 1u);
  EXPECT_EQ(logs->matching("Backend closed WS").size(), 2u);
  EXPECT_EQ(lookups.held(), 2u) << "both lookups are still hung";
}

// The full limit is the timings record's default.
TEST(Reconnect, TheDialLimitIsThirtySecondsByDefault) {
  EXPECT_EQ(ws_client::SessionTimings{}.dial, 30s);
  EXPECT_EQ(ws_client::default_session_options().timings.dial, 30s);
}

}  // namespace
