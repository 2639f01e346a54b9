#include "support/hostile_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>
#include <thread>

#include "support/support.h"
#include "util/log.h"
#include "util/runtime.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct HostilePeer::Impl {
  const HostilePeer* owner = nullptr;  // outlives the peer's thread

  using Ws = websocket::stream<tcp::socket>;

  explicit Impl(std::vector<Plan> p) : plans(std::move(p)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      size_t i;
      {
        std::lock_guard lock(mu);
        i = accepted++;
        closed_at.emplace_back();
      }
      Plan plan = i < plans.size() ? plans[i] : Plan{Stage::Accept, Act::Stall};
      asio::co_spawn(io, serve(std::move(sock), plan, i), asio::detached);
    }
  }

  void note_text(std::string_view text) {
    auto j = json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "tool_result") return;
    std::lock_guard lock(mu);
    ++answers[j.value("request_id", "")];
  }

  asio::awaitable<void> send_call(Ws& ws, const std::string& id, int delay_ms) {
    {
      std::lock_guard lock(mu);
      sent.push_back(id);
    }
    std::string text = json{{"type", "tool_call"},
                            {"request_id", id},
                            {"thread_id", "t"},
                            {"tool", "echo"},
                            {"args", {{"delay", delay_ms}}}}
                           .dump();
    co_await ws.async_write(asio::buffer(text), kAsTuple);
  }

  asio::awaitable<void> serve(tcp::socket sock, Plan plan, size_t index) {
    Ws ws(std::move(sock));
    // Whatever happens, a connection is gone after 20 s.
    asio::steady_timer guard(io, 20s);
    guard.async_wait([&ws](error_code ec) {
      if (!ec) beast::get_lowest_layer(ws).close(ec);
    });
    co_await run(ws, plan, index);
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    std::lock_guard lock(mu);
    ++ended;
    closed_at[index] = std::chrono::steady_clock::now();
  }

  asio::awaitable<void> run(Ws& ws, Plan plan, size_t index) {
    if (plan.stage == Stage::Accept) co_return co_await finish(ws, plan.act, false);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, kAsTuple); ec) co_return;
    if (plan.stage == Stage::Upgrade) co_return co_await finish(ws, plan.act, false);
    if (auto [ec] = co_await ws.async_accept(req, kAsTuple); ec) co_return;
    beast::flat_buffer msg;
    if (auto [ec, n] = co_await ws.async_read(msg, kAsTuple); ec) co_return;  // the register frame
    if (plan.stage == Stage::Register) co_return co_await finish(ws, plan.act, true);

    std::map<std::string, bool> waiting;
    for (size_t k = 0; k < owner->calls_per_session; ++k) {
      std::string id = "c" + std::to_string(index) + "-" + std::to_string(k);
      waiting[id] = true;
      co_await send_call(ws, id, 0);
    }
    while (!waiting.empty()) {
      msg.clear();
      if (auto [ec, n] = co_await ws.async_read(msg, kAsTuple); ec) co_return;
      std::string text = beast::buffers_to_string(msg.cdata());
      note_text(text);
      auto j = json::parse(text, nullptr, false);
      if (j.is_object()) waiting.erase(j.value("request_id", ""));
    }
    for (int k = 0; k < 2; ++k) co_await send_call(ws, "late" + std::to_string(index) + "-" + std::to_string(k), 30);
    co_await finish(ws, plan.act, true);
  }

  asio::awaitable<void> finish(Ws& ws, Act act, bool upgraded) {
    tcp::socket& sock = ws.next_layer();
    error_code ignored;
    switch (act) {
      case Act::Close:
        if (upgraded) {
          // A close handshake; the agent's answers until then are still counted.
          co_await ws.async_close(websocket::close_code::normal, kAsTuple);
        } else {
          sock.shutdown(tcp::socket::shutdown_both, ignored);
        }
        break;
      case Act::Reset:
        sock.set_option(tcp::socket::linger(true, 0), ignored);
        break;
      case Act::Stall:
        if (!upgraded) {
          // Silent until the agent gives up.
          char c[512];
          for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(c), kAsTuple);
            if (ec) break;
          }
        } else {
          asio::steady_timer t(io, owner->stall);
          co_await t.async_wait(kAsTuple);
          sock.set_option(tcp::socket::linger(true, 0), ignored);
        }
        break;
    }
    sock.close(ignored);
  }

  std::vector<Plan> plans;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  size_t accepted = 0, ended = 0;
  std::map<std::string, int> answers;
  std::vector<std::string> sent;
  std::vector<std::chrono::steady_clock::time_point> closed_at;
};

HostilePeer::HostilePeer(std::vector<Plan> plans) : impl_(std::make_shared<Impl>(std::move(plans))) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HostilePeer::~HostilePeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string HostilePeer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws/agent-sidecar";
}
size_t HostilePeer::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
size_t HostilePeer::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}
std::map<std::string, int> HostilePeer::answers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answers;
}
std::vector<std::string> HostilePeer::sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}
std::vector<std::chrono::steady_clock::time_point> HostilePeer::closed_at() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed_at;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) { return wait_until(pred, limit); }

namespace {
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};
}  // namespace

ReconnectLoop::ReconnectLoop(const std::string& url)
    : options(ws_client::default_session_options()), reconnect{.first = 1ms, .largest = 8ms, .long_session = 60s} {
  auto& t = options.timings;
  t.settle = 10ms;
  t.heartbeat = 20ms;
  t.tcc_update = 20ms;
  t.codex_update = 1000ms;
  t.codex_rollout = 1000ms;
  t.close_wait = 200ms;
  t.dial = 300ms;
  auto& s = options.seams;
  s.ws_url = [url] { return url; };
  s.accessibility = [] { return false; };
  s.screen_recording = [] { return false; };
  s.codex_detect = [] { return codex_service::CodexStatus{}; };
  s.poll_rollouts = [](codex_service::RolloutBaseline&) { return std::vector<std::string>{}; };
  s.dispatch = [](std::string, json args, std::string, std::optional<std::string>,
                  uint64_t) -> asio::awaitable<tools::Dispatched> {
    int delay = args.value("delay", 0);
    if (delay > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return tools::Dispatched{tools::Dispatched::Done{true, args, std::nullopt}};
  };
}

void ReconnectLoop::run() {
  ws_client::ConnectParts parts;
  parts.read_token = [] { return util::Result<keychain::Credentials>(keychain::Credentials{"tok", "dev"}); };
  parts.preflight = [] {};
  parts.start_updater = [] {};
  parts.start_watcher = [] {};
  auto count = std::make_shared<size_t>(0);
  parts.session = [this, count](std::string token, std::string id) -> asio::awaitable<util::Result<void>> {
    if ((*count)++ >= sessions) throw StopLoop();
    started.push_back(std::chrono::steady_clock::now());  // read after run() has ended
    co_return co_await ws_client::run_one_session_with(options, std::move(token), std::move(id));
  };
  parts.timings = reconnect;
  auto fut = asio::co_spawn(runtime::io(), ws_client::run_with(std::move(parts)), asio::use_future);
  EXPECT_THROW(fut.get(), StopLoop);
}

}  // namespace testsupport
