// A stream layer under the session's WebSocket that lets the writer put every
// queued message on the wire in one socket write (and, over TLS, in few
// records) instead of one write per message.
//
// While corked, small writes are copied into a pending buffer and complete at
// once; uncorking writes what is pending and completes when it is on the
// wire. A write that would grow the pending bytes past the cork limit goes
// out at once, together with what is pending, from the caller's own buffers
// (large upload chunks are never copied). Writes that arrive while a write is
// in flight (Beast answering a ping or a close from its read side) are
// appended and go out next, so bytes reach the wire in the order written.
// After a failed write every later write fails with the same error. As on
// any stream, one composed write at a time (Beast keeps to that). Every
// teardown passes through here, so its owner can bound it (`on_teardown`).
//
// Single-threaded: every call and completion runs on the stream's executor.
// Include only from .cpp files.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ws_client {

template <class Inner>
class WriteBehind {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;
  using error_code = boost::system::error_code;

  // Pending bytes held back while corked before a write goes out at once.
  static constexpr size_t kCorkLimit = 128 * 1024;

  template <class... Args>
  explicit WriteBehind(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  Inner& next_layer() { return inner_; }
  const Inner& next_layer() const { return inner_; }
  executor_type get_executor() noexcept { return inner_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) { start_write(std::move(handler), b); }, token, buffers);
  }

  // Holds small writes back until `async_uncork`.
  void cork() { corked_ = true; }

  // Ends the cork: completes once every byte written so far is on the wire,
  // or with the error that stopped the writes.
  template <class Token>
  auto async_uncork(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler) {
          corked_ = false;
          if (failed_ || (!writing_ && pending_.empty())) return complete(std::move(handler), failed_, 0);
          waiters_.push_back(Waiter::of(std::move(handler), 0, inner_.get_executor()));
          pump();
        },
        token);
  }

  // Called as a teardown begins: a close frame, the peer's answered or
  // Beast's own on a frame that breaks the protocol, is out, and the teardown
  // waits for the peer to drop the connection. The owner bounds that wait by
  // closing the lowest layer.
  void on_teardown(std::function<void()> f) { on_teardown_ = std::move(f); }

  // A teardown first puts what is pending (a close frame answered while
  // corked) on the wire. One cut short by closing the connection here ends
  // as if the peer had dropped it, so the read reports what began the close.
  template <class Handler>
  void flush_then_teardown(boost::beast::role_type role, Handler&& handler) {
    if (on_teardown_) on_teardown_();
    auto ex = boost::asio::get_associated_executor(handler, inner_.get_executor());
    auto done = boost::asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](error_code ec) mutable {
      if (ec && !boost::beast::get_lowest_layer(inner_).is_open()) ec = {};
      std::move(h)(ec);
    });
    async_uncork([this, role, done = std::move(done)](error_code, size_t) mutable {
      using boost::beast::websocket::async_teardown;
      using boost::beast::async_teardown;
      async_teardown(role, inner_, std::move(done));
    });
  }

 private:
  // A handler whose completion waits for bytes to reach the wire, with the
  // executor it resumes on (taken while its type is known): its own, or else
  // the stream's, as for every other completion.
  struct Waiter {
    boost::asio::any_completion_handler<void(error_code, size_t)> handler;
    boost::asio::any_io_executor ex;
    size_t n = 0;

    template <class H>
    static Waiter of(H&& h, size_t n, const executor_type& stream) {
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, stream);
      return {boost::asio::any_completion_handler<void(error_code, size_t)>(std::forward<H>(h)), std::move(ex), n};
    }
    void complete(error_code ec) { boost::asio::post(ex, boost::asio::append(std::move(handler), ec, ec ? 0 : n)); }
  };

  // Never inline: the caller's initiating function must return first.
  template <class H>
  void complete(H&& h, error_code ec, size_t n) {
    auto ex = boost::asio::get_associated_executor(h, inner_.get_executor());
    boost::asio::post(ex, boost::asio::append(std::forward<H>(h), ec, n));
  }

  template <class Buffers>
  void append(const Buffers& b) {
    size_t at = pending_.size();
    pending_.resize(at + boost::asio::buffer_size(b));
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, pending_.size() - at), b);
  }

  template <class H, class Buffers>
  void start_write(H handler, const Buffers& b) {
    size_t n = boost::asio::buffer_size(b);
    if (failed_) return complete(std::move(handler), failed_, 0);
    if (writing_) {
      append(b);
      waiters_.push_back(Waiter::of(std::move(handler), n, inner_.get_executor()));
      return;
    }
    if (corked_ && pending_.size() + n <= kCorkLimit) {
      append(b);
      return complete(std::move(handler), {}, n);
    }
    // What is pending and the caller's bytes in one write, the latter uncopied.
    writing_ = true;
    inflight_.swap(pending_);
    auto w = Waiter::of(std::move(handler), n, inner_.get_executor());
    boost::asio::async_write(inner_, boost::beast::buffers_cat(boost::asio::buffer(inflight_), b),
                             [this, w = std::move(w)](error_code ec, size_t) mutable {
                               finish(ec);
                               w.complete(ec);
                             });
  }

  // Writes what is pending for the writes that wait on it.
  void pump() {
    if (writing_ || failed_ || (pending_.empty() && waiters_.empty())) return;
    writing_ = true;
    inflight_.swap(pending_);
    boost::asio::async_write(inner_, boost::asio::buffer(inflight_),
                             [this, done = std::exchange(waiters_, {})](error_code ec, size_t) mutable {
                               finish(ec);
                               for (auto& w : done) w.complete(ec);
                             });
  }

  void finish(error_code ec) {
    writing_ = false;
    inflight_.clear();
    if (ec) {
      failed_ = ec;
      pending_.clear();
      for (auto& w : std::exchange(waiters_, {})) w.complete(ec);
      return;
    }
    pump();
  }

  Inner inner_;
  bool corked_ = false;
  bool writing_ = false;
  error_code failed_;
  std::string pending_;   // accepted, not yet handed to the inner stream
  std::string inflight_;  // handed over, in flight
  std::vector<Waiter> waiters_;
  std::function<void()> on_teardown_;
};

template <class Inner>
void teardown(boost::beast::role_type role, WriteBehind<Inner>& s, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, WriteBehind<Inner>& s, Handler&& handler) {
  s.flush_then_teardown(role, std::forward<Handler>(handler));
}

}  // namespace ws_client
