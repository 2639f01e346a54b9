// The session's outbound queue: many senders, one writer, bounded.
//
// A send waits while the queue is full. When every sender is gone the writer
// still drains what is queued and then sees the end, so the last tool results
// of a closing session are not lost. Once the writer has ended (closed its
// end) every send fails at once and whatever was queued is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The folder is ws_client/outbound/, the namespace `ws_client`: every part that sends names it.
namespace ws_client {

inline constexpr size_t kOutboundCapacity = 32;

struct WsMessage {
  enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;

  static WsMessage text(std::string s) { return {Kind::Text, std::move(s)}; }
  static WsMessage pong(std::string payload) { return {Kind::Pong, std::move(payload)}; }
};

namespace detail {
struct QueueState;
}

// A look at the queue from outside (tests): queued messages, senders
// waiting for room, senders alive.
struct QueueCounts {
  size_t queued = 0;
  size_t waiting = 0;
  size_t senders = 0;
};

// One producer's handle. Every copy is a sender of its own; the writer ends
// only after the last one is gone.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::QueueState> st);
  OutboundSender(const OutboundSender& other);
  OutboundSender(OutboundSender&& other) noexcept = default;
  OutboundSender& operator=(const OutboundSender& other);
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // Queues `m`, waiting for room. Returns false (dropping `m`) when the
  // writer has ended, also while waiting. Cancelling the await while it
  // waits throws operation_aborted and drops `m`.
  boost::asio::awaitable<bool> send(WsMessage m) const;

  enum class TrySend : uint8_t { Sent, Full, Closed };
  // Queues `m` only when that needs no wait: there is room and no sender is
  // waiting in line. On Full, `m` is left as it was for a later `send`.
  TrySend try_send(WsMessage& m) const;

  // Gives up this sender now.
  void reset();
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::QueueState> st_;
};

// The writer's end.
class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  explicit OutboundReceiver(std::shared_ptr<detail::QueueState> st) : st_(std::move(st)) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
  ~OutboundReceiver();

  // The next message in queue order, or nothing once the queue is empty and
  // every sender is gone (or the end was closed).
  boost::asio::awaitable<std::optional<WsMessage>> recv();
  // The next queued message without waiting, or nothing when none is queued.
  std::optional<WsMessage> try_recv();

  // Ends the queue: drops what is queued, fails waiting and later sends.
  void close();

  size_t queued() const;
  // Reads the counts for as long as the queue exists (zeros after).
  std::function<QueueCounts()> observer() const;

 private:
  std::shared_ptr<detail::QueueState> st_;
};

struct OutboundQueue {
  OutboundSender sender;
  OutboundReceiver receiver;
};

OutboundQueue make_outbound_queue(size_t capacity = kOutboundCapacity);

}  // namespace ws_client
