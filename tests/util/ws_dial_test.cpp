// The one WebSocket dial: lookups abandoned at the dial's limit are capped,
// each caller's on its own, and address literals are never looked up.
#include "util/ws_dial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/proc_watch.h"
#include "support/stalled_lookups.h"
#include "support/support.h"
#include "support/ws_peer.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLookupsPending = "Too many name lookups still unanswered";

using util::ws_dial::Budget;

// One dial of ws://host:port/ on a context of its own.
util::ws_dial::Outcome dial_host(const std::string& host, std::chrono::milliseconds limit,
                                 Budget budget = Budget::backend, const std::string& port = "9") {
  return testsupport::dial_once({host, port, host + ":" + port, "/", budget}, limit);
}

// Each lookup abandoned at a dial's limit holds a pool thread until the
// resolver answers. Past the cap a dial fails at once with its own text
// instead of starting another lookup, so the threads stay bounded; once the
// resolver answers, dials look names up again.
TEST(WsDial, LookupsAbandonedAtTheLimitAreCappedAndPastTheCapADialFailsAtOnce) {
  runtime::start();
  std::optional<testsupport::StalledLookups> lookups(std::in_place, 100);
  const size_t before = testsupport::thread_count();

  for (int i = 0; i < 4; ++i) {
    auto o = dial_host("hung-" + std::to_string(i) + ".invalid", 300ms);
    EXPECT_TRUE(o.expired) << i;
    EXPECT_EQ(o.error, asio::error::timed_out) << i;
  }
  EXPECT_EQ(lookups->held(), 4u);

  constexpr auto kLimit = 30s;
  for (int i = 4; i < 12; ++i) {
    auto started = Clock::now();
    auto o = dial_host("hung-" + std::to_string(i) + ".invalid", kLimit);
    EXPECT_LT(Clock::now() - started, kLimit) << i << ": failed at once, not at its limit";
    EXPECT_FALSE(o.expired) << i;
    EXPECT_EQ(o.error.message(), kLookupsPending) << i;
  }
  EXPECT_EQ(lookups->held(), 4u) << "no lookup started past the cap";
  const size_t after = testsupport::thread_count();
  EXPECT_LE(after, before + 4) << "threads before " << before << ", after " << after;
  std::printf("threads before %zu, after 12 dials to hung names %zu\n", before, after);

  // Once answered (here: released) the lookups no longer count and names are looked up again.
  lookups.reset();
  EXPECT_TRUE(
      testsupport::wait_until([] { return dial_host("localhost", 30s).error.message() != kLookupsPending; }, 30s));
}

// Names the relay is sent to that never resolve use up the relay's cap and no
// other: the backend's dials, by name or by address, go on at once. An
// address literal is never looked up, so no cap can refuse it.
TEST(WsDial, HungRelayLookupsLeaveTheBackendsDialsAloneAndLiteralsAreNeverLookedUp) {
  runtime::start();
  testsupport::StalledLookups lookups(4);
  testsupport::WsPeer peer;
  const std::string port = std::to_string(peer.port());

  for (int i = 0; i < 4; ++i) {
    auto o = dial_host("relay-" + std::to_string(i) + ".invalid", 300ms, Budget::relay);
    EXPECT_TRUE(o.expired) << i;
  }
  ASSERT_EQ(lookups.held(), 4u);

  struct Case {
    std::string name, host;
    Budget budget;
    bool reaches_peer;  // else: fails, but not for the cap
    bool looked_up;
  };
  auto started = Clock::now();
  for (const auto& c : std::vector<Case>{
           {"backend name", "localhost", Budget::backend, true, true},
           {"backend address", "127.0.0.1", Budget::backend, true, false},
           {"relay address", "127.0.0.1", Budget::relay, true, false},
           {"relay IPv6 address", "::1", Budget::relay, false, false},
           {"relay zoned IPv6 address", "fe80::1%lo", Budget::relay, false, false},
           {"relay IPv6 address zoned by number", "fe80::1%1", Budget::relay, false, false},
           {"relay loopback address zoned by number", "::1%1", Budget::relay, false, false},
           // The resolver refuses these, as it always did: no such interface, or
           // an interface's name where only a link-local address takes one.
           {"backend IPv6 address zoned by no interface", "fe80::1%nosuch0", Budget::backend, false, true},
           {"backend loopback address zoned by name", "::1%lo", Budget::backend, false, true},
       }) {
    SCOPED_TRACE(c.name);
    auto o = dial_host(c.host, 5s, c.budget, port);
    EXPECT_FALSE(o.expired) << "waited for the hung lookups";
    if (c.reaches_peer) {
      EXPECT_FALSE(o.error) << o.error.message();
    } else {
      EXPECT_TRUE(o.error);
      EXPECT_NE(o.error.message(), kLookupsPending);
    }
    auto hosts = lookups.looked_up();
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), c.host), c.looked_up ? 1 : 0);
  }
  auto took = Clock::now() - started;

  // Past the relay's cap its next name is refused at once, without a lookup.
  auto refused = dial_host("relay-4.invalid", 30s, Budget::relay);
  EXPECT_FALSE(refused.expired);
  EXPECT_EQ(refused.error.message(), kLookupsPending);
  EXPECT_EQ(lookups.looked_up().size(), 7u) << "four relay names and the backend's three";
  EXPECT_EQ(lookups.held(), 4u);
  std::printf("backend and literal dials with 4 relay lookups hung: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
