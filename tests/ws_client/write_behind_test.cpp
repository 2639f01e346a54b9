// The write-behind layer under the session's WebSocket, over a real loopback
// TCP connection.
#include "ws_client/write_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <string>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Pair {
  asio::io_context io;
  ws_client::WriteBehind<tcp::socket> wire{io.get_executor()};
  tcp::socket server{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wire.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Runs the client side until `done` holds.
  template <class F>
  void run_until(F done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      io.restart();
      io.run_one();
    }
  }
};

TEST(WriteBehind, CorkedBytesWaitForTheUncorkLargeOnesLeaveAtOnceInOrderAndTeardownFlushesFirst) {
  Pair p;
  std::string small(1000, 'a'), large(300'000, 'b'), tail(10, 'c');
  p.wire.cork();
  bool small_done = false;
  asio::async_write(p.wire, asio::buffer(small), [&](error_code ec, size_t n) { small_done = !ec && n == 1000; });
  p.run_until([&] { return small_done; });
  ASSERT_TRUE(small_done);  // complete, yet held back
  EXPECT_EQ(p.server.available(), 0u);

  std::string got;
  std::thread reader([&] {
    error_code ec;
    got.resize(small.size() + large.size() + tail.size());
    asio::read(p.server, asio::buffer(got), ec);
    // A client's teardown waits for the server to end the stream first.
    p.server.shutdown(tcp::socket::shutdown_send, ec);
  });
  // Past the cork limit: goes out now, behind what is held back.
  bool large_done = false, tail_done = false, torn_down = false;
  // Handlers without an executor of their own complete on the stream's.
  int off_stream = 0;
  auto on_stream = [&] { off_stream += !p.io.get_executor().running_in_this_thread(); };
  p.wire.async_write_some(asio::buffer(large), [&](error_code ec, size_t n) {
    on_stream();
    large_done = !ec && n == large.size();
  });
  // Written while the large one is in flight: it goes next.
  p.wire.async_write_some(asio::buffer(tail), [&](error_code ec, size_t n) {
    on_stream();
    tail_done = !ec && n == tail.size();
  });
  async_teardown(boost::beast::role_type::client, p.wire, [&](error_code) {
    on_stream();
    torn_down = true;
  });
  p.run_until([&] { return large_done && tail_done && torn_down; });
  reader.join();
  EXPECT_TRUE(large_done && tail_done && torn_down);
  EXPECT_EQ(off_stream, 0);
  std::string want = small + large + tail;
  ASSERT_EQ(got.size(), want.size());
  auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  EXPECT_EQ(at, static_cast<long>(want.size())) << "first wrong byte";
}

TEST(WriteBehind, AfterAFailedWriteEveryWriteAndUncorkFailsAtOnce) {
  Pair p;
  p.server.set_option(asio::socket_base::linger(true, 0));
  p.server.close();  // a reset
  std::string chunk(64 * 1024, 'x');
  error_code first;
  for (int i = 0; i < 1000 && !first; ++i) {
    bool done = false;
    asio::async_write(p.wire, asio::buffer(chunk), [&](error_code ec, size_t) {
      first = ec;
      done = true;
    });
    p.run_until([&] { return done; });
  }
  ASSERT_TRUE(first);
  p.wire.cork();
  error_code later, uncork;
  bool wrote = false, uncorked = false;
  asio::async_write(p.wire, asio::buffer(chunk, 10), [&](error_code ec, size_t) {
    later = ec;
    wrote = true;
  });
  p.wire.async_uncork([&](error_code ec, size_t) {
    uncork = ec;
    uncorked = true;
  });
  p.run_until([&] { return wrote && uncorked; });
  EXPECT_EQ(later, first);
  EXPECT_EQ(uncork, first);
}

}  // namespace
