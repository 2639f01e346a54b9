#include "ws_client/outbound/outbound.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <list>
#include <mutex>

namespace ws_client {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked handler with the executor it resumes on, taken while its type is known.
struct Wake {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor ex;

  template <class H>
  static Wake of(H&& h) {
    asio::any_io_executor ex = asio::get_associated_executor(h, asio::system_executor());
    return {asio::any_completion_handler<void(error_code)>(std::forward<H>(h)), std::move(ex)};
  }
};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

struct WaitingSend {
  uint64_t id;
  WsMessage msg;
  Wake wake;
};

struct QueueState {
  std::mutex mu;
  size_t capacity = kOutboundCapacity;
  size_t senders = 0;
  bool closed = false;  // the writer's end is gone
  std::deque<WsMessage> items;
  std::list<WaitingSend> waiting;  // senders waiting for room, in arrival order
  std::optional<Wake> receiver;    // the writer waiting for a message
  uint64_t next_id = 0;
};

}  // namespace detail

namespace {

// Handlers never run under the lock: each resumes on its own executor, as a
// continuation of the current work (queued locally, without waking a thread).
void complete(Wake w, error_code ec) {
  auto ex = asio::prefer(w.ex, asio::execution::relationship.continuation);
  asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

struct Pending {
  // Mostly one handler (the writer's or one sender's): kept inline.
  boost::container::small_vector<std::pair<Wake, error_code>, 1> handlers;
  void add(Wake h, error_code ec) { handlers.emplace_back(std::move(h), ec); }
  void fire() {
    for (auto& [h, ec] : handlers) complete(std::move(h), ec);
    handlers.clear();
  }
  // For a sender on the writer's own thread: the writer runs now, inside the
  // send, so a lone frame reaches the wire without a trip through the
  // scheduler. Elsewhere it is posted as usual.
  void fire_writer_here() {
    for (auto& [h, ec] : handlers) {
      asio::dispatch(w_ex(h), [h = std::move(h.handler), ec = ec]() mutable { std::move(h)(ec); });
    }
    handlers.clear();
  }

 private:
  static asio::any_io_executor w_ex(const Wake& w) { return w.ex; }
};

void take_receiver_locked(detail::QueueState& st, Pending& out) {
  if (st.receiver) {
    out.add(std::move(*st.receiver), {});
    st.receiver.reset();
  }
}

}  // namespace

OutboundSender::OutboundSender(std::shared_ptr<detail::QueueState> st) : st_(std::move(st)) {
  if (st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
}

OutboundSender::OutboundSender(const OutboundSender& other) : OutboundSender(other.st_) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& other) {
  if (this != &other) *this = OutboundSender(other);
  return *this;
}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { reset(); }

void OutboundSender::reset() {
  if (!st_) return;
  Pending pending;
  {
    std::lock_guard lock(st_->mu);
    // The last sender gone: the writer may now see the end.
    if (--st_->senders == 0) take_receiver_locked(*st_, pending);
  }
  st_.reset();
  pending.fire();
}

OutboundSender::TrySend OutboundSender::try_send(WsMessage& m) const {
  if (!st_) return TrySend::Closed;
  Pending pending;
  std::unique_lock lock(st_->mu);
  if (st_->closed) return TrySend::Closed;
  if (st_->items.size() >= st_->capacity || !st_->waiting.empty()) return TrySend::Full;
  st_->items.push_back(std::move(m));
  take_receiver_locked(*st_, pending);
  lock.unlock();
  pending.fire_writer_here();
  return TrySend::Sent;
}

asio::awaitable<bool> OutboundSender::send(WsMessage m) const {
  auto st = st_;
  if (!st) co_return false;
  if (auto r = try_send(m); r != TrySend::Full) co_return r == TrySend::Sent;
  // Full: wait in line. The receiver moves our message in when room frees up.
  auto init = [st](auto handler, WsMessage msg) {
    Pending pending;
    std::lock_guard lock(st->mu);
    if (st->closed) {
      complete(Wake::of(std::move(handler)), asio::error::broken_pipe);
      return;
    }
    if (st->items.size() < st->capacity && st->waiting.empty()) {
      st->items.push_back(std::move(msg));
      take_receiver_locked(*st, pending);
      complete(Wake::of(std::move(handler)), {});
      pending.fire();  // complete() only posts, so the lock may stay held
      return;
    }
    uint64_t id = st->next_id++;
    // The type-erased handler owns the slot from here on: hook into its slot.
    Wake wake = Wake::of(std::move(handler));
    auto slot = wake.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([st, id](asio::cancellation_type) {
        std::optional<Wake> h;
        {
          std::lock_guard lock(st->mu);
          for (auto it = st->waiting.begin(); it != st->waiting.end(); ++it) {
            if (it->id != id) continue;
            h.emplace(std::move(it->wake));
            st->waiting.erase(it);
            break;
          }
        }
        if (h) complete(std::move(*h), asio::error::operation_aborted);
      });
    }
    st->waiting.push_back({id, std::move(msg), std::move(wake)});
  };
  auto [ec] = co_await asio::async_initiate<const decltype(kAsTuple), void(error_code)>(std::move(init), kAsTuple,
                                                                                        std::move(m));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    st_ = std::move(other.st_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

namespace {

// Takes the first queued message, letting the first sender in line take the
// room it leaves. Nothing when the queue is empty.
std::optional<WsMessage> pop_front(detail::QueueState& st) {
  Pending pending;
  std::unique_lock lock(st.mu);
  if (st.items.empty()) return std::nullopt;
  WsMessage m = std::move(st.items.front());
  st.items.pop_front();
  if (!st.waiting.empty() && !st.closed) {
    auto& w = st.waiting.front();
    st.items.push_back(std::move(w.msg));
    pending.add(std::move(w.wake), {});
    st.waiting.pop_front();
  }
  lock.unlock();
  pending.fire();
  return m;
}

}  // namespace

std::optional<WsMessage> OutboundReceiver::try_recv() {
  if (!st_) return std::nullopt;
  return pop_front(*st_);
}

asio::awaitable<std::optional<WsMessage>> OutboundReceiver::recv() {
  auto st = st_;
  if (!st) co_return std::nullopt;
  for (;;) {
    if (auto m = pop_front(*st)) co_return m;
    {
      std::lock_guard lock(st->mu);
      if (!st->items.empty()) continue;
      if (st->closed || st->senders == 0) co_return std::nullopt;
    }
    auto init = [st](auto handler) {
      std::lock_guard lock(st->mu);
      if (!st->items.empty() || st->closed || st->senders == 0) {
        complete(Wake::of(std::move(handler)), {});
        return;
      }
      Wake wake = Wake::of(std::move(handler));
      auto slot = wake.handler.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([st](asio::cancellation_type) {
          std::optional<Wake> h;
          {
            std::lock_guard lock(st->mu);
            h.swap(st->receiver);
          }
          if (h) complete(std::move(*h), asio::error::operation_aborted);
        });
      }
      st->receiver.emplace(std::move(wake));
    };
    auto [ec] = co_await asio::async_initiate<const decltype(kAsTuple), void(error_code)>(std::move(init), kAsTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

void OutboundReceiver::close() {
  if (!st_) return;
  Pending pending;
  std::deque<WsMessage> dropped;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    dropped.swap(st_->items);
    for (auto& w : st_->waiting) pending.add(std::move(w.wake), asio::error::broken_pipe);
    st_->waiting.clear();
    take_receiver_locked(*st_, pending);
  }
  st_.reset();
  pending.fire();
}

size_t OutboundReceiver::queued() const {
  if (!st_) return 0;
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

std::function<QueueCounts()> OutboundReceiver::observer() const {
  return [weak = std::weak_ptr<detail::QueueState>(st_)] {
    QueueCounts c;
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      c = {st->items.size(), st->waiting.size(), st->senders};
    }
    return c;
  };
}

OutboundQueue make_outbound_queue(size_t capacity) {
  auto st = std::make_shared<detail::QueueState>();
  st->capacity = capacity;
  OutboundQueue q{OutboundSender(st), OutboundReceiver(st)};
  return q;
}

}  // namespace ws_client
