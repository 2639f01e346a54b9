// Tool-call round trip of "echo" over loopback, measured by a backend that is
// not the agent: p50/p99 latency with one call at a time, and throughput
// with 64 calls in flight. The same run measures a minimal python agent
// (bench/ref_agent.py on Debian's python3-websockets) as the reference.
//
// The agent under test is the built vornik-agent running `connect`; when
// that binary cannot connect, this program runs the same session code in a
// child of its own (`--as-agent URL`) and says so.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"
#include "util/runtime.h"
#include "ws_client/session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kWarmup = 500;
constexpr int kLatencyCalls = 5000;
constexpr int kThroughputCalls = 40000;
constexpr int kInFlight = 64;

struct Child {
  pid_t pid = -1;
  // Stops the child and returns the CPU seconds it used.
  double stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGKILL);
    int st;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    pid = -1;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  ~Child() { stop(); }
};

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!extra_env.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);  // the agent's log lines
  auto c = std::make_unique<Child>();
  if (posix_spawn(&c->pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) c->pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
  double cpu_us_per_call = 0;  // the agent's CPU time over every call of the run
};

// The measuring backend: one agent connection at a time.
class Backend {
 public:
  Backend() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the agent's upgrade and its register frame.
  bool accept(std::chrono::seconds within) {
    std::optional<tcp::socket> sock;
    acceptor_.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) sock.emplace(std::move(s));
    });
    io_.restart();
    io_.run_for(within);
    if (!sock) {
      acceptor_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    sock->set_option(tcp::no_delay(true));
    ws_.emplace(std::move(*sock));
    ws_->accept();
    beast::flat_buffer b;
    ws_->read(b);
    ws_->text(true);
    return true;
  }

  Figures measure() {
    // The agent reads nothing for 2 s after registering.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (int i = 0; i < kWarmup; ++i) round_trip(i);
    std::vector<double> rtt;
    rtt.reserve(kLatencyCalls);
    for (int i = 0; i < kLatencyCalls; ++i) {
      auto t = Clock::now();
      round_trip(kWarmup + i);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(rtt.begin(), rtt.end());
    Figures f;
    f.p50_us = rtt[rtt.size() / 2];
    f.p99_us = rtt[rtt.size() * 99 / 100];

    int sent = 0, answered = 0;
    auto t0 = Clock::now();
    for (; sent < kInFlight; ++sent) send_call(1'000'000 + sent);
    beast::flat_buffer b;
    while (answered < kThroughputCalls) {
      b.clear();
      ws_->read(b);
      if (!is_result(b)) continue;
      ++answered;
      if (sent < kThroughputCalls) send_call(1'000'000 + sent++);
    }
    f.calls_per_s = kThroughputCalls / std::chrono::duration<double>(Clock::now() - t0).count();
    boost::system::error_code ec;
    ws_->close(websocket::close_code::normal, ec);
    ws_.reset();
    return f;
  }

 private:
  void send_call(int i) {
    std::string id = std::to_string(i);
    std::string text = R"({"type":"tool_call","request_id":")" + id +
                       R"(","thread_id":"bench","tool":"echo","args":{"i":)" + id + "}}";
    ws_->write(asio::buffer(text));
  }
  static bool is_result(const beast::flat_buffer& b) {
    std::string_view v(static_cast<const char*>(b.cdata().data()), b.size());
    return v.starts_with(R"({"type":"tool_result")");
  }
  void round_trip(int i) {
    send_call(i);
    beast::flat_buffer b;
    do {
      b.clear();
      ws_->read(b);
    } while (!is_result(b));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
};

std::filesystem::path self_exe() { return std::filesystem::canonical("/proc/self/exe"); }

std::string g_agent_kind = "?";

constexpr int kAllCalls = kWarmup + kLatencyCalls + kThroughputCalls;

void report(benchmark::State& state, const Figures& f) {
  state.counters["cpu_us_per_call"] = f.cpu_us_per_call;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["calls_per_s"] = f.calls_per_s;
}

void BM_EchoAgent(benchmark::State& state) {
  for (auto _ : state) {
    Backend backend;
    std::string base = "http://127.0.0.1:" + std::to_string(backend.port());
    auto dir = std::filesystem::temp_directory_path() / ("vornik-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "state.json") << R"({"device_id":"bench","device_token":"bench-token"})";
    auto agent_bin = self_exe().parent_path().parent_path() / "vornik-agent";
    if (std::getenv("VORNIK_BENCH_IN_PROCESS")) agent_bin = "/nonexistent";
    auto agent = spawn({agent_bin.string(), "connect"}, {{"VORNIK_BACKEND_URL", base},
                                                         {"VORNIK_AGENT_TOKEN_FILE", (dir / "state.json").string()},
                                                         {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
                                                         {"HOME", dir.string()}});
    g_agent_kind = "vornik-agent connect";
    if (!backend.accept(std::chrono::seconds(5))) {
      agent.reset();
      agent = spawn(
          {self_exe().string(), "--as-agent", "ws://127.0.0.1:" + std::to_string(backend.port()) + "/ws/agent-sidecar"},
          {});
      g_agent_kind = "session code in a child process (vornik-agent connect did not connect)";
      if (!backend.accept(std::chrono::seconds(10))) {
        state.SkipWithError("the agent never connected");
        return;
      }
    }
    auto f = backend.measure();
    f.cpu_us_per_call = agent->stop() * 1e6 / kAllCalls;
    report(state, f);
    std::filesystem::remove_all(dir);
    std::fprintf(stderr, "agent (%s): p50 %.1f us, p99 %.1f us, %.0f calls/s, %.1f us CPU per call\n",
                 g_agent_kind.c_str(), f.p50_us, f.p99_us, f.calls_per_s, f.cpu_us_per_call);
  }
}

void BM_EchoPythonReference(benchmark::State& state) {
  for (auto _ : state) {
    Backend backend;
    auto script = std::filesystem::path(__FILE__).parent_path() / "ref_agent.py";
    auto ref = spawn({"/usr/bin/python3", script.string(),
                      "ws://127.0.0.1:" + std::to_string(backend.port()) + "/ws/agent-sidecar", "bench-token"},
                     {});
    if (!backend.accept(std::chrono::seconds(10))) {
      state.SkipWithError("the reference agent never connected");
      return;
    }
    auto f = backend.measure();
    f.cpu_us_per_call = ref->stop() * 1e6 / kAllCalls;
    report(state, f);
    std::fprintf(stderr, "python reference: p50 %.1f us, p99 %.1f us, %.0f calls/s, %.1f us CPU per call\n", f.p50_us,
                 f.p99_us, f.calls_per_s, f.cpu_us_per_call);
  }
}

BENCHMARK(BM_EchoAgent)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EchoPythonReference)->Iterations(1)->Unit(benchmark::kSecond);

// The fallback agent: one session with the real code and the real logger.
int run_as_agent(const std::string& url) {
  logging::init_logging();
  auto o = ws_client::default_session_options();
  o.seams.ws_url = [url] { return url; };
  runtime::start();
  // As `connect` does: the session on the main thread, its tasks on the runtime.
  asio::io_context main_ctx;
  asio::co_spawn(main_ctx, ws_client::run_one_session_with(o, "bench-token", "bench"), asio::detached);
  main_ctx.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--as-agent") return run_as_agent(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
