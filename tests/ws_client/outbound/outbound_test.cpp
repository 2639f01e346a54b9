#include "ws_client/outbound/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <thread>

namespace asio = boost::asio;
using ws_client::WsMessage;

namespace {

// Runs the context until nothing is left to do or `done` holds.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    io.restart();
    io.poll();
    if (io.stopped() && done()) break;
  }
}

asio::awaitable<void> drain(ws_client::OutboundReceiver& rx, std::vector<std::string>& out, bool& ended) {
  while (auto m = co_await rx.recv()) out.push_back(m->data);
  ended = true;
}

TEST(OutboundQueue, SendersWaitAtCapacityAndEverythingArrivesInOrder) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(32);
  std::vector<int> results(40, -1);
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        io,
        [tx = q.sender, i, &results]() -> asio::awaitable<void> {
          results[i] = co_await tx.send(WsMessage::text(std::to_string(i)));
        },
        asio::detached);
  }
  q.sender.reset();
  io.poll();
  EXPECT_EQ(q.receiver.queued(), 32u);
  int done = 0;
  for (int r : results) done += r == 1;
  EXPECT_EQ(done, 32);  // eight wait for room

  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, drain(q.receiver, got, ended), asio::detached);
  run_until(io, [&] { return ended; });
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], std::to_string(i));
  for (int r : results) EXPECT_EQ(r, 1);
}

TEST(OutboundQueue, WriterDrainsAfterTheLastSenderIsGoneThenEnds) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(4);
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, drain(q.receiver, got, ended), asio::detached);
  io.poll();
  auto extra = q.sender;
  asio::co_spawn(
      io,
      [tx = std::move(extra)]() -> asio::awaitable<void> {
        co_await tx.send(WsMessage::text("a"));
        co_await tx.send(WsMessage::text("b"));
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);  // the session's own sender still lives
  q.sender.reset();
  run_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(OutboundQueue, AClosedEndFailsWaitingAndLaterSendsAndDropsTheQueued) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(2);
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [tx = q.sender, i, &results]() -> asio::awaitable<void> {
          results[i] = co_await tx.send(WsMessage::text("m"));
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(results, (std::vector<int>{1, 1, -1, -1}));
  q.receiver.close();
  io.restart();
  io.poll();
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 0}));
  int later = -1;
  asio::co_spawn(
      io, [tx = q.sender, &later]() -> asio::awaitable<void> { later = co_await tx.send(WsMessage::text("x")); },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(later, 0);
  EXPECT_EQ(q.receiver.queued(), 0u);
}

TEST(OutboundQueue, AWaitingSendCanBeCancelled) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(1);
  asio::cancellation_signal cancel;
  bool aborted = false;
  bool first = false, third = false;
  asio::co_spawn(
      io, [tx = q.sender, &first]() -> asio::awaitable<void> { first = co_await tx.send(WsMessage::text("1")); },
      asio::detached);
  asio::co_spawn(
      io, [tx = q.sender]() -> asio::awaitable<void> { co_await tx.send(WsMessage::text("2")); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      }));
  asio::co_spawn(
      io, [tx = q.sender, &third]() -> asio::awaitable<void> { third = co_await tx.send(WsMessage::text("3")); },
      asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(aborted);
  q.sender.reset();
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, drain(q.receiver, got, ended), asio::detached);
  run_until(io, [&] { return ended; });
  EXPECT_TRUE(first);
  EXPECT_TRUE(third);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3"}));
}

TEST(OutboundQueue, ManyThreadsNothingLostOrDuplicatedPerSenderOrderKept) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(32);
  constexpr int kSenders = 50, kEach = 200;
  std::atomic<int> failed{0};
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        asio::make_strand(io),
        [tx = q.sender, s, &failed]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            if (!co_await tx.send(WsMessage::text(std::to_string(s) + ":" + std::to_string(i)))) ++failed;
          }
        },
        asio::detached);
  }
  q.sender.reset();
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io), drain(q.receiver, got, ended), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(got.size(), size_t(kSenders * kEach));
  std::map<int, int> next;
  for (const auto& m : got) {
    int s = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[s]) << m;
    next[s] = i + 1;
  }
}

}  // namespace

namespace {

TEST(OutboundQueue, TryRecvTakesInQueueOrderLetsTheNextSenderInAndNeverWaits) {
  asio::io_context io;
  auto q = ws_client::make_outbound_queue(2);
  std::vector<int> sent(3, -1);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [tx = q.sender, i, &sent]() -> asio::awaitable<void> {
          sent[i] = co_await tx.send(WsMessage::text(std::to_string(i)));
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(sent, (std::vector<int>{1, 1, -1}));  // the third waits for room
  auto a = q.receiver.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, "0");
  EXPECT_EQ(q.receiver.queued(), 2u);  // the waiting one took the room
  io.restart();
  io.poll();
  EXPECT_EQ(sent[2], 1);
  EXPECT_EQ(q.receiver.try_recv()->data, "1");
  EXPECT_EQ(q.receiver.try_recv()->data, "2");
  EXPECT_FALSE(q.receiver.try_recv());  // empty: nothing, at once, senders still alive
}

}  // namespace
