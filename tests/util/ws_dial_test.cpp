// The one WebSocket dial: lookups abandoned at the dial's limit are capped.
#include "util/ws_dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/proc_watch.h"
#include "support/stalled_lookups.h"
#include "support/support.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLookupsPending = "Too many name lookups still unanswered";

// One dial of ws://host:9/ on a context of its own.
util::ws_dial::Outcome dial_host(const std::string& host, std::chrono::milliseconds limit) {
  asio::io_context io;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  util::ws_dial::Target target{host, "9", host + ":9", "/"};
  auto done = asio::co_spawn(io, util::ws_dial::dial(ws, target, limit), asio::use_future);
  io.run();
  return done.get();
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

  auto started = Clock::now();
  for (int i = 4; i < 12; ++i) {
    auto o = dial_host("hung-" + std::to_string(i) + ".invalid", 30s);
    EXPECT_FALSE(o.expired) << i;
    EXPECT_EQ(o.error.message(), kLookupsPending) << i;
  }
  EXPECT_LT(Clock::now() - started, 20s) << "eight dials past the cap, each failing at once, not at its 30 s limit";
  EXPECT_EQ(lookups->held(), 4u) << "no lookup started past the cap";
  const size_t after = testsupport::thread_count();
  EXPECT_LE(after, before + 4) << "threads before " << before << ", after " << after;
  std::printf("threads before %zu, after 12 dials to hung names %zu\n", before, after);

  // Once answered (here: released) the lookups no longer count and names are looked up again.
  lookups.reset();
  EXPECT_TRUE(
      testsupport::wait_until([] { return dial_host("localhost", 30s).error.message() != kLookupsPending; }, 30s));
}

}  // namespace
