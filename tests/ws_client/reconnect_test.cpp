// The session's dial against a peer that accepts TCP and never answers, and
// through a name lookup that never answers, with the limit shortened through
// the session's timings record; and past the relay's hung lookups.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <string>

#include "support/hostile_peer.h"
#include "support/stalled_lookups.h"
#include "support/support.h"
#include "util/runtime.h"
#include "util/ws_dial.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The peer's address by name, which is looked up (an address never is).
std::string by_name(std::string url) { return url.replace(url.find("127.0.0.1"), 9, "localhost"); }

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
  ReconnectLoop loop(by_name(peer.url()));

  auto one =
      asio::co_spawn(runtime::io(), ws_client::run_one_session_with(loop.options, "tok", "dev"), asio::use_future);
  ASSERT_EQ(one.wait_for(kWaitLimit), std::future_status::ready) << "the limit, not the lookup, ends the dial";
  auto r = one.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "WS handshake failed: dial timed out after 300ms");

  // The first session of the loop hangs in its lookup too and costs its limit; the next two reach the
  // peer, their dials held to a limit a busy machine meets, not to the 300 ms that ends a hung one.
  loop.options.timings.dial = 3s;
  loop.sessions = 3;
  loop.run();
  EXPECT_EQ(peer.accepted(), 2u);
  EXPECT_EQ(logs->matching("WS session error").size(), 1u);
  EXPECT_EQ(logs->matching("Backend closed WS").size(), 2u);
  EXPECT_EQ(lookups.held(), 2u) << "both lookups are still hung";
}

// Relay names that never resolve use up the relay's own cap on hung lookups,
// not the backend's: with four of them hung (and the relay refusing its
// next name) the backend drops the agent, which registers again at once,
// with its backend at an address or by name.
TEST(Reconnect, HungRelayLookupsDoNotKeepTheAgentFromRegisteringAgain) {
  auto logs = capture_logs();
  StalledLookups lookups(4);
  for (int i = 0; i < 4; ++i) {
    auto o = dial_once({"relay-" + std::to_string(i) + ".invalid", "443", "relay", "/", util::ws_dial::Budget::relay},
                       300ms);
    EXPECT_TRUE(o.expired) << i;
  }
  ASSERT_EQ(lookups.held(), 4u);
  auto next = dial_once({"relay-4.invalid", "443", "relay", "/", util::ws_dial::Budget::relay}, 300ms);
  EXPECT_EQ(next.error.message(), "Too many name lookups still unanswered");

  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "by name" : "at an address");
    HostilePeer peer({{Stage::Register, Act::Close}, {Stage::Register, Act::Close}});
    ReconnectLoop loop(named ? by_name(peer.url()) : peer.url());
    // Every dial is to reach the peer: the agent's own limit, not the 300 ms that ends a hung one.
    loop.options.timings.dial = ws_client::default_session_options().timings.dial;
    loop.sessions = 2;
    auto started = std::chrono::steady_clock::now();
    loop.run();
    auto took = std::chrono::steady_clock::now() - started;
    // A dial that waited for a hung lookup would fail at its limit: a session error (none, below).
    EXPECT_EQ(peer.accepted(), 2u) << "registered, dropped, registered again";
    std::printf("%s: registered twice in %lld ms with 4 relay lookups hung\n", named ? "by name" : "at an address",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_EQ(logs->matching("Backend closed WS").size(), 4u);
  EXPECT_EQ(logs->matching("WS session error").size(), 0u);
  EXPECT_EQ(lookups.held(), 4u) << "the relay's lookups are still hung";
}

// The full limit is the timings record's default.
TEST(Reconnect, TheDialLimitIsThirtySecondsByDefault) {
  EXPECT_EQ(ws_client::SessionTimings{}.dial, 30s);
  EXPECT_EQ(ws_client::default_session_options().timings.dial, 30s);
}

}  // namespace
