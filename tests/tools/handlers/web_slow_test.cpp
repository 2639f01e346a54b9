// The call's time limit against servers that stall.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/http_peer.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

using tools::json;

namespace {

std::string fetch_error(const std::string& url) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, tools::dispatch("web_fetch", {{"url", url}}, "sandboxed", std::nullopt, 1000),
                                   boost::asio::use_future);
  io.run();
  auto d = fut.get();
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_FALSE(done.ok);
  return done.error.value_or("");
}

}  // namespace

TEST(WebFetchSlow, StallBeforeTheHeadAndInTheBody) {
  testsupport::TempDir dir;
  testsupport::HttpPeer peer(dir.path);
  peer.set_routes({{"/head", {{"delay_ms", 4000}, {"body", "late"}}},
                   {"/body", {{"body", "0123456789"}, {"length", 100}, {"hang_ms", 4000}}}});
  auto head = fetch_error(peer.base_url() + "/head");
  EXPECT_TRUE(head.starts_with("web_fetch(" + peer.base_url() + "/head): ")) << head;
  auto body = fetch_error(peer.base_url() + "/body");
  EXPECT_TRUE(body.starts_with("web_fetch body: ")) << body;
}
