// The connect loop against a hostile backend on loopback: a peer that accepts
// and never answers, and one that closes, resets or stalls at every stage of
// a session. Timings are shortened through the session's timings record.
#include "ws_client/reconnect.h"

#include <dirent.h>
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
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime.h"
#include "support/proc_watch.h"
#include "util/log.h"
#include "ws_client/session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Stage { Accept, Upgrade, Register, Running };
enum class Act { Close, Reset, Stall };
struct Plan {
  Stage stage;
  Act act;
};

const char* name_of(Stage s) {
  switch (s) {
    case Stage::Accept:
      return "accept";
    case Stage::Upgrade:
      return "upgrade";
    case Stage::Register:
      return "register";
    case Stage::Running:
      return "running";
  }
  return "?";
}
const char* name_of(Act a) { return a == Act::Close ? "close" : a == Act::Reset ? "reset" : "stall"; }

// A backend that follows one plan per connection, in accept order: it gets
// as far as the plan's stage and then closes, resets or stalls there. A
// stall before the upgrade answer waits silently until the agent leaves;
// a later one stays silent (neither reading nor writing) for `stall`, then
// resets. At the running stage it first sends calls and waits for their
// answers, then sends two slow ones that are still running at the act.
class HostilePeer {
 public:
  explicit HostilePeer(std::vector<Plan> plans) : plans_(std::move(plans)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HostilePeer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/agent-sidecar";
  }
  std::chrono::milliseconds stall{150};
  size_t calls_per_session = 4;

  size_t accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  size_t ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::map<std::string, int> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // How long each connection lasted, in accept order.
  std::vector<std::chrono::milliseconds> lasted() const {
    std::lock_guard lock(mu_);
    return lasted_;
  }

 private:
  using Ws = websocket::stream<tcp::socket>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      size_t i;
      {
        std::lock_guard lock(mu_);
        i = accepted_++;
        lasted_.emplace_back(0);
      }
      Plan plan = i < plans_.size() ? plans_[i] : Plan{Stage::Accept, Act::Stall};
      asio::co_spawn(io_, serve(std::move(sock), plan, i), asio::detached);
    }
  }

  void note_text(std::string_view text) {
    auto j = json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "tool_result") return;
    std::lock_guard lock(mu_);
    ++answers_[j.value("request_id", "")];
  }

  asio::awaitable<void> send_call(Ws& ws, const std::string& id, int delay_ms) {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(id);
    }
    std::string text = json{{"type", "tool_call"},
                            {"request_id", id},
                            {"thread_id", "t"},
                            {"tool", "echo"},
                            {"args", {{"delay", delay_ms}}}}
                           .dump();
    co_await ws.async_write(asio::buffer(text), kTuple);
  }

  asio::awaitable<void> serve(tcp::socket sock, Plan plan, size_t index) {
    auto start = std::chrono::steady_clock::now();
    Ws ws(std::move(sock));
    // Whatever happens, a connection is gone after 20 s.
    asio::steady_timer guard(io_, 20s);
    guard.async_wait([&ws](error_code ec) {
      if (!ec) beast::get_lowest_layer(ws).close(ec);
    });
    co_await run(ws, plan, index);
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    std::lock_guard lock(mu_);
    ++ended_;
    lasted_[index] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  asio::awaitable<void> run(Ws& ws, Plan plan, size_t index) {
    if (plan.stage == Stage::Accept) co_return co_await finish(ws, plan.act, false);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, kTuple); ec) co_return;
    if (plan.stage == Stage::Upgrade) co_return co_await finish(ws, plan.act, false);
    if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;
    beast::flat_buffer msg;
    if (auto [ec, n] = co_await ws.async_read(msg, kTuple); ec) co_return;  // the register frame
    if (plan.stage == Stage::Register) co_return co_await finish(ws, plan.act, true);

    std::map<std::string, bool> waiting;
    for (size_t k = 0; k < calls_per_session; ++k) {
      std::string id = "c" + std::to_string(index) + "-" + std::to_string(k);
      waiting[id] = true;
      co_await send_call(ws, id, 0);
    }
    while (!waiting.empty()) {
      msg.clear();
      if (auto [ec, n] = co_await ws.async_read(msg, kTuple); ec) co_return;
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
          co_await ws.async_close(websocket::close_code::normal, kTuple);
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
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(c), kTuple);
            if (ec) break;
          }
        } else {
          asio::steady_timer t(io_, stall);
          co_await t.async_wait(kTuple);
          sock.set_option(tcp::socket::linger(true, 0), ignored);
        }
        break;
    }
    sock.close(ignored);
  }

  std::vector<Plan> plans_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mu_;
  size_t accepted_ = 0, ended_ = 0;
  std::map<std::string, int> answers_;
  std::vector<std::string> sent_;
  std::vector<std::chrono::milliseconds> lasted_;
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> matching(std::string_view piece) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(piece) != std::string::npos) out.push_back(l);
    return out;
  }
};

std::shared_ptr<Logs> capture_logs() {
  auto logs = std::make_shared<Logs>();
  logging::Config c;
  c.filter = *logging::Filter::parse("vornik_agent=debug");
  c.color = false;
  logging::install_for_test(c, [logs](std::string_view line) {
    std::lock_guard lock(logs->mu);
    logs->lines.emplace_back(line);
  });
  return logs;
}

int thread_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

// The real session, with its timings shortened, inside the real connect loop;
// the loop is stopped when `sessions` sessions have run.
struct Loop {
  ws_client::SessionOptions options = ws_client::default_session_options();
  ws_client::ReconnectTimings reconnect{.first = 1ms, .largest = 8ms, .long_session = 60s};
  size_t sessions = 0;

  explicit Loop(const std::string& url) {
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
    s.codex_detect = [] { return codex_probe::CodexStatus{}; };
    s.poll_rollouts = [](codex_sessions::RolloutBaseline&) { return std::vector<std::string>{}; };
    // Echoes its arguments, after `delay` ms when they ask for it.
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

  // Runs the loop until it has run `sessions` sessions.
  void run() {
    ws_client::ConnectParts parts;
    parts.read_token = [] { return util::Result<keychain::Credentials>(keychain::Credentials{"tok", "dev"}); };
    parts.preflight = [] {};
    parts.start_updater = [] {};
    parts.start_watcher = [] {};
    auto count = std::make_shared<size_t>(0);
    parts.session = [this, count](std::string token, std::string id) -> asio::awaitable<util::Result<void>> {
      if ((*count)++ >= sessions) throw StopLoop();
      co_return co_await ws_client::run_one_session_with(options, std::move(token), std::move(id));
    };
    parts.timings = reconnect;
    auto fut = asio::co_spawn(runtime::io(), ws_client::run_with(std::move(parts)), asio::use_future);
    EXPECT_THROW(fut.get(), StopLoop);
  }
};

// A peer that accepts TCP and never answers used to hold the dial for ever;
// now the dial's limit fails the session and the back-off goes on.
TEST(Reconnect, ASilentPeerFailsTheDialAtItsLimitAndTheLoopReconnects) {
  auto logs = capture_logs();
  HostilePeer peer({{Stage::Accept, Act::Stall},
                    {Stage::Accept, Act::Stall},
                    {Stage::Upgrade, Act::Stall},
                    {Stage::Accept, Act::Stall}});
  Loop loop(peer.url());

  // One session alone: the limit's expiry is a failed connect.
  auto one =
      asio::co_spawn(runtime::io(), ws_client::run_one_session_with(loop.options, "tok", "dev"), asio::use_future);
  ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
  auto r = one.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "WS handshake failed: dial timed out after 300ms");

  // In the loop, each silent peer costs one limit and the back-off goes on.
  loop.sessions = 3;
  auto started = std::chrono::steady_clock::now();
  loop.run();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(peer.accepted(), 4u);
  auto errors = logs->matching("WS session error");
  ASSERT_EQ(errors.size(), 3u);
  for (auto& e : errors) EXPECT_EQ(e, " WARN WS session error error=WS handshake failed\n");
  EXPECT_EQ(logs->matching("Reconnecting").size(), 3u);
  // The agent dropped each connection at the limit, not before.
  ASSERT_TRUE(wait_for([&] { return peer.ended() == 4; }, 5s));
  for (auto d : peer.lasted()) EXPECT_GE(d, 100ms);
  EXPECT_GE(took, 900ms);
}

// The full limit is the timings record's default.
TEST(Reconnect, TheDialLimitIsThirtySecondsByDefault) {
  EXPECT_EQ(ws_client::SessionTimings{}.dial, 30s);
  EXPECT_EQ(ws_client::default_session_options().timings.dial, 30s);
}

// Ten closes, resets and stalls at each stage: every one ends in a reconnect,
// no call is answered twice, and descriptors and threads come back.
TEST(Reconnect, ClosesResetsAndStallsAtEveryStage) {
  auto logs = capture_logs();
  std::vector<Plan> plans;
  for (int round = 0; round < 10; ++round)
    for (Stage s : {Stage::Accept, Stage::Upgrade, Stage::Register, Stage::Running})
      for (Act a : {Act::Close, Act::Reset, Act::Stall}) plans.push_back({s, a});
  HostilePeer peer(plans);
  Loop loop(peer.url());
  loop.sessions = plans.size();

  // Warm up the runtime's threads, then take the baseline.
  runtime::io();
  testsupport::ProcWatch watch;
  const int threads_before = thread_count();

  loop.run();
  EXPECT_EQ(peer.accepted(), plans.size());
  ASSERT_TRUE(wait_for([&] { return peer.ended() == plans.size(); }, 10s)) << peer.ended();

  // Every call answered at most once; those answered before the act exactly once.
  auto answers = peer.answers();
  for (auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  for (auto& id : peer.sent())
    if (id.starts_with("c")) EXPECT_EQ(answers[id], 1) << id;
  size_t running = 0;
  for (size_t i = 0; i < plans.size(); ++i) running += plans[i].stage == Stage::Running;
  EXPECT_EQ(peer.sent().size(), running * (peer.calls_per_session + 2));

  // Failures before the register frame are session errors; the rest end cleanly.
  EXPECT_EQ(logs->matching("WS session error").size() + logs->matching("WS session ended cleanly").size(),
            plans.size());
  EXPECT_EQ(logs->matching("Reconnecting").size(), plans.size());
  EXPECT_EQ(logs->matching("WS session error").size(), 60u);  // accept and upgrade stages
  // A writer stopped by the session's end is not a failure.
  EXPECT_EQ(logs->matching(" WARN WS write failed error=Operation canceled").size(), 0u);

  EXPECT_TRUE(watch.wait_fds_back(10s)) << watch.fd_report();
  // Blocking-pool threads idle out after 10 s.
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threads_before; }, 20s))
      << thread_count() << " threads, " << threads_before << " before";
  std::string per_stage;
  for (size_t i = 0; i < plans.size(); i += 12) per_stage += std::to_string(peer.lasted()[i].count()) + "ms ";
  RecordProperty("first_connection_lasted", per_stage);
}

}  // namespace
