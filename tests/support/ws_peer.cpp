#include "support/ws_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
  enum Kind { Text, Binary, Ping, Close } kind;
  std::string data;
  uint16_t code = 0;
};
}  // namespace

struct WsPeer::Impl {
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)), resume(ws.get_executor()) {}
    websocket::stream<tcp::socket> ws;
    std::deque<Outgoing> out;
    // Held until the handshake is done: the accept resets the stream's state
    // when it completes, under a close or a write begun meanwhile.
    bool open = false;
    bool writing = false;
    bool paused = false;
    asio::steady_timer resume;
    std::shared_ptr<asio::steady_timer> drop;
    size_t index = 0;
  };

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<PeerConnection> seen;          // guarded by mu
  std::vector<std::shared_ptr<Conn>> conns;  // io thread only
  bool pause_next = false;                   // io thread only

  void changed() { cv.notify_all(); }

  void write_next(const std::shared_ptr<Conn>& c) {
    if (!c->open || c->writing || c->out.empty()) return;
    c->writing = true;
    auto done = [this, c](beast::error_code, auto&&...) {
      c->out.pop_front();
      c->writing = false;
      write_next(c);
    };
    Outgoing& m = c->out.front();
    switch (m.kind) {
      case Outgoing::Text:
      case Outgoing::Binary:
        c->ws.text(m.kind == Outgoing::Text);
        c->ws.async_write(asio::buffer(m.data), [done](beast::error_code ec, size_t) { done(ec); });
        break;
      case Outgoing::Ping:
        c->ws.async_ping(websocket::ping_data(m.data), done);
        break;
      case Outgoing::Close:
        c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(m.code), m.data), done);
        // A close racing a pending read can leave Beast waiting for itself:
        // drop the connection a little later whatever happened.
        c->drop = std::make_shared<asio::steady_timer>(c->ws.get_executor(), std::chrono::milliseconds(300));
        c->drop->async_wait([c](beast::error_code) {
          beast::error_code ignored;
          c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          c->ws.next_layer().close(ignored);
        });
        break;
    }
  }

  void enqueue(Outgoing m) {
    asio::post(io, [this, m = std::move(m)]() mutable {
      if (conns.empty()) return;
      auto c = conns.back();
      c->out.push_back(std::move(m));
      write_next(c);
    });
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(sock, buf, req, kTuple);
    if (rec) co_return;
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(mu);
      PeerConnection pc;
      pc.target = std::string(req.target());
      for (const auto& f : req) pc.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      pc.opened = std::chrono::steady_clock::now();
      c->index = seen.size();
      seen.push_back(std::move(pc));
    }
    c->paused = pause_next;
    conns.push_back(c);
    c->ws.control_callback([this, c](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu);
      seen[c->index].pongs.emplace_back(payload);
      changed();
    });
    auto [aec] = co_await c->ws.async_accept(req, kTuple);
    changed();
    if (aec) co_return;
    c->open = true;
    write_next(c);
    beast::flat_buffer in;
    for (;;) {
      while (c->paused) {
        c->resume.expires_at(asio::steady_timer::time_point::max());
        co_await c->resume.async_wait(kTuple);
      }
      auto [ec, n] = co_await c->ws.async_read(in, kTuple);
      std::lock_guard lock(mu);
      if (ec) {
        seen[c->index].closed = true;
        changed();
        co_return;
      }
      auto d = in.cdata();
      seen[c->index].messages.push_back({c->ws.got_text(), std::string(static_cast<const char*>(d.data()), d.size()),
                                         std::chrono::steady_clock::now()});
      in.clear();
      changed();
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

WsPeer::WsPeer() : WsPeer(Options{}) {}

WsPeer::WsPeer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& a = impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  // Set before listening so accepted sockets start with it (window scaling).
  if (options.receive_buffer > 0) a.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  a.bind(ep);
  a.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsPeer::~WsPeer() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& c : impl_->conns) c->ws.next_layer().close(ec);
    impl_->io.stop();
  });
  impl_->thread.join();
}

uint16_t WsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws/agent-sidecar"; }

PeerConnection WsPeer::connection(size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->seen.size() ? impl_->seen[i] : PeerConnection{};
}

size_t WsPeer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

bool WsPeer::wait_until(const std::function<bool()>& pred, double timeout_s) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(timeout_s));
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // Woken by every change here; predicates may also watch the agent's side.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

bool WsPeer::wait_messages(size_t conn, size_t n, double timeout_s) const {
  return wait_until([&] { return connection(conn).messages.size() >= n; }, timeout_s);
}

void WsPeer::send_text(std::string text) { impl_->enqueue({Outgoing::Text, std::move(text)}); }
void WsPeer::send_binary(std::string bytes) { impl_->enqueue({Outgoing::Binary, std::move(bytes)}); }
void WsPeer::send_ping(std::string payload) { impl_->enqueue({Outgoing::Ping, std::move(payload)}); }
void WsPeer::close(uint16_t code, std::string reason) { impl_->enqueue({Outgoing::Close, std::move(reason), code}); }

void WsPeer::reset() {
  asio::post(impl_->io, [this] {
    if (impl_->conns.empty()) return;
    auto& sock = impl_->conns.back()->ws.next_layer();
    boost::system::error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  });
}

void WsPeer::pause_reading() {
  asio::post(impl_->io, [this] {
    impl_->pause_next = true;
    if (!impl_->conns.empty()) impl_->conns.back()->paused = true;
  });
}

void WsPeer::resume_reading() {
  asio::post(impl_->io, [this] {
    impl_->pause_next = false;
    if (impl_->conns.empty()) return;
    auto& c = impl_->conns.back();
    c->paused = false;
    c->resume.cancel();
  });
}

}  // namespace testsupport
