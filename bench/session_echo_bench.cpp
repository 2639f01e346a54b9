// Tool-call round trip of "echo" over loopback, measured by a backend that is
// not the agent, for three agents side by side in one run:
//   - the agent: the built vornik-agent running `connect` (when that binary
//     cannot connect, the same session code in a child of this program);
//   - the limit: a minimal single-threaded Beast responder in a child of this
//     program that reads a call, finds its request id and arguments as text
//     and writes a canned result;
//   - the reference: a minimal python agent (bench/ref_agent.py on Debian's
//     python3-websockets).
// Figures per agent: p50/p99 latency with one call at a time, calls/s with 64
// in flight, and the agent's CPU time per 1,000 calls over both phases. In a
// round all three are connected at once: the latency phase gives each agent
// 100 back-to-back calls in turn until every agent has had its count, so a
// slow spell of the machine falls on all of them alike; the throughput phases
// run one agent at a time. Each turn opens with a few untimed calls, as the
// agent has sat idle through the others' turns; the first of them is
// reported apart as the latency of a call after a pause. The ratios are taken
// per round, and each agent's tail is shown beside the limit's own (p99 over
// p50, round by round).
//
// Pinning (Linux CPU lists as taskset takes them): this program, the
// measuring client, runs on VORNIK_BENCH_CLIENT_CPUS (default "0") and each
// agent on VORNIK_BENCH_AGENT_CPUS (default "1-3"); an empty value leaves it
// unpinned. VORNIK_BENCH_ROUNDS sets the rounds (default 3).
//
// For a tail that means something, give the latency phase more calls
// (VORNIK_BENCH_LATENCY_CALLS, default 5000), run only the agents to compare
// (VORNIK_BENCH_KINDS, e.g. "agent,responder") on CPUs nothing else uses, and
// read p99.9 beside p99. VORNIK_BENCH_LATENCY_DUMP names a folder that gets
// each run's round trips in call order, one per line (kind-round.txt), to see
// whether slow calls come at a period.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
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
#include <sstream>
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

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int latency_calls() { return std::max(100, std::atoi(env_or("VORNIK_BENCH_LATENCY_CALLS", "5000").c_str())); }

struct Figures {
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0, calls_per_s = 0;
  double first_after_pause_us = 0;  // median of each block's first call, after the other agents' turns
  std::vector<double> rtt_in_order;
  double cpu_ms_per_1000 = 0;  // the agent's CPU time over both measured phases
};

// User plus system CPU seconds of every thread of `pid` so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The measuring backend: one agent connection at a time.
class Backend {
 public:
  Backend() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws/agent-sidecar"; }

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

  // A few calls before anything is timed.
  void warm_up() {
    for (int i = 0; i < kWarmup; ++i) round_trip(i);
  }

  // One call at a time: the round trip of call `i` in microseconds.
  double timed_round_trip(int i) {
    auto t = Clock::now();
    round_trip(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
  }

  // 64 calls in flight until kThroughputCalls are answered: calls per second.
  double throughput() {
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
    return kThroughputCalls / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  void close() {
    boost::system::error_code ec;
    ws_->close(websocket::close_code::normal, ec);
    ws_.reset();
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

// `argv` run on the agent CPUs.
std::vector<std::string> pinned(std::vector<std::string> argv) {
  std::string cpus = env_or("VORNIK_BENCH_AGENT_CPUS", "1-3");
  if (cpus.empty() || access("/usr/bin/taskset", X_OK) != 0) return argv;
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
  return argv;
}

enum class Kind { Agent, Responder, Python };
constexpr std::array kAllKinds{Kind::Agent, Kind::Responder, Kind::Python};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Agent:
      return "agent";
    case Kind::Responder:
      return "responder";
    case Kind::Python:
      return "python";
  }
  return "?";
}

std::string g_agent_kind = "?";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One agent under measurement: its backend connection and its process.
struct Peer {
  Kind kind = Kind::Agent;
  std::unique_ptr<Backend> backend = std::make_unique<Backend>();
  std::unique_ptr<Child> child;
  std::filesystem::path home;  // the agent's own, removed at the end
  std::chrono::milliseconds settle{200};

  ~Peer() {
    if (child) child->stop();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

// Starts the agent of `kind` and waits for it to register.
std::unique_ptr<Peer> start_peer(Kind kind) {
  auto peer = std::make_unique<Peer>();
  peer->kind = kind;
  Backend& backend = *peer->backend;
  if (kind == Kind::Agent) {
    std::string base = "http://127.0.0.1:" + std::to_string(backend.port());
    peer->home = std::filesystem::temp_directory_path() /
                 ("vornik-bench-" + std::to_string(getpid()) + "-" + std::to_string(backend.port()));
    std::filesystem::create_directories(peer->home);
    std::ofstream(peer->home / "state.json") << R"({"device_id":"bench","device_token":"bench-token"})";
    auto agent_bin = self_exe().parent_path().parent_path() / "vornik-agent";
    if (std::getenv("VORNIK_BENCH_IN_PROCESS")) agent_bin = "/nonexistent";
    peer->child = spawn(pinned({agent_bin.string(), "connect"}),
                        {{"VORNIK_BACKEND_URL", base},
                         {"VORNIK_AGENT_TOKEN_FILE", (peer->home / "state.json").string()},
                         {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
                         {"HOME", peer->home.string()}});
    g_agent_kind = "vornik-agent connect";
    if (!backend.accept(std::chrono::seconds(5))) {
      peer->child->stop();
      peer->child = spawn(pinned({self_exe().string(), "--as-agent", backend.ws_url()}), {});
      g_agent_kind = "session code in a child process (vornik-agent connect did not connect)";
      if (!backend.accept(std::chrono::seconds(10))) return nullptr;
    }
    peer->settle = std::chrono::milliseconds(2500);  // the agent reads nothing for 2 s after registering
    return peer;
  }
  std::vector<std::string> argv;
  if (kind == Kind::Responder) {
    argv = {self_exe().string(), "--as-responder", backend.ws_url()};
  } else {
    argv = {"/usr/bin/python3", (std::filesystem::path(VORNIK_BENCH_DIR) / "ref_agent.py").string(), backend.ws_url(),
            "bench-token"};
  }
  peer->child = spawn(pinned(argv), {});
  if (!backend.accept(std::chrono::seconds(10))) return nullptr;
  return peer;
}

constexpr int kBlock = 100;  // timed back-to-back calls to one agent before the next agent's turn
constexpr int kRewarm = 5;   // untimed calls that open each block: the agent has sat idle meanwhile

// One round: every agent connected at once. The latency phase hands blocks
// of back-to-back calls to each agent in turn, so all of them meet the
// machine in the same state (a slow spell falls on every agent alike); then
// each agent's throughput phase runs alone.
std::optional<std::map<Kind, Figures>> run_round(const std::vector<Kind>& kinds) {
  std::vector<std::unique_ptr<Peer>> peers;
  std::chrono::milliseconds settle{0};
  for (Kind k : kinds) {
    peers.push_back(start_peer(k));
    if (!peers.back()) return std::nullopt;
    settle = std::max(settle, peers.back()->settle);
  }
  std::this_thread::sleep_for(settle);
  std::map<Kind, Figures> out;
  std::map<Kind, double> cpu0;
  for (auto& p : peers) {
    p->backend->warm_up();
    cpu0[p->kind] = cpu_seconds(p->child->pid);
    out[p->kind].rtt_in_order.reserve(latency_calls());
  }
  std::map<Kind, std::vector<double>> first_calls;
  for (int done = 0; done < latency_calls(); done += kBlock) {
    for (auto& p : peers) {
      // A call after a pause is slower (cold caches): measured apart, so
      // that the percentiles stay those of calls one after another.
      const int id = 2'000'000 + done / kBlock * kRewarm;
      first_calls[p->kind].push_back(p->backend->timed_round_trip(id));
      for (int i = 1; i < kRewarm; ++i) p->backend->timed_round_trip(id + i);
      auto& rtt = out[p->kind].rtt_in_order;
      for (int i = done; i < std::min(done + kBlock, latency_calls()); ++i) {
        rtt.push_back(p->backend->timed_round_trip(kWarmup + i));
      }
    }
  }
  for (auto& p : peers) {
    Figures& f = out[p->kind];
    std::vector<double> rtt = f.rtt_in_order;
    std::sort(rtt.begin(), rtt.end());
    f.p50_us = rtt[rtt.size() / 2];
    f.p99_us = rtt[rtt.size() * 99 / 100];
    f.p999_us = rtt[rtt.size() * 999 / 1000];
    f.max_us = rtt.back();
    f.first_after_pause_us = median(first_calls[p->kind]);
    f.calls_per_s = p->backend->throughput();
    const double calls = static_cast<double>(rtt.size() + first_calls[p->kind].size() * kRewarm + kThroughputCalls);
    f.cpu_ms_per_1000 = (cpu_seconds(p->child->pid) - cpu0[p->kind]) * 1e3 * 1000 / calls;
    p->backend->close();
  }
  return out;
}

// The kinds VORNIK_BENCH_KINDS names, in the usual order; all when unset.
std::vector<Kind> chosen_kinds() {
  std::string list = env_or("VORNIK_BENCH_KINDS", "agent,responder,python");
  std::vector<Kind> kinds;
  for (Kind k : kAllKinds) {
    if (("," + list + ",").find("," + std::string(kind_name(k)) + ",") != std::string::npos) kinds.push_back(k);
  }
  return kinds;
}

void dump_latencies(Kind k, int round, const Figures& f) {
  std::string dir = env_or("VORNIK_BENCH_LATENCY_DUMP", "");
  if (dir.empty()) return;
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / (std::string(kind_name(k)) + "-" + std::to_string(round) + ".txt"));
  for (double us : f.rtt_in_order) out << us << "\n";
}

void BM_EchoSideBySide(benchmark::State& state) {
  int rounds = std::max(1, std::atoi(env_or("VORNIK_BENCH_ROUNDS", "3").c_str()));
  for (auto _ : state) {
    std::map<Kind, std::vector<Figures>> all;
    std::map<std::string, std::vector<double>> ratios;
    const std::vector<Kind> kinds = chosen_kinds();
    auto has = [&](Kind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    for (int r = 0; r < rounds; ++r) {
      auto figures = run_round(kinds);
      if (!figures) {
        state.SkipWithError("an agent never connected");
        return;
      }
      std::map<Kind, Figures>& round = *figures;
      for (Kind k : kinds) {
        Figures* f = &round[k];
        dump_latencies(k, r + 1, *f);
        f->rtt_in_order.clear();
        all[k].push_back(*f);
        std::fprintf(stderr,
                     "round %d %-9s: p50 %6.1f us  p99 %6.1f us  p99.9 %7.1f us  max %7.1f us  after a pause %6.1f us  "
                     "%7.0f calls/s  %6.1f ms "
                     "CPU per 1000 calls\n",
                     r + 1, kind_name(k), f->p50_us, f->p99_us, f->p999_us, f->max_us, f->first_after_pause_us,
                     f->calls_per_s, f->cpu_ms_per_1000);
      }
      const Figures &a = round[Kind::Agent], &m = round[Kind::Responder], &py = round[Kind::Python];
      if (has(Kind::Agent) && has(Kind::Responder)) {
        ratios["calls_vs_responder"].push_back(a.calls_per_s / m.calls_per_s);
        ratios["p50_vs_responder"].push_back(a.p50_us / m.p50_us);
      }
      if (has(Kind::Agent) && has(Kind::Python)) ratios["calls_vs_python"].push_back(a.calls_per_s / py.calls_per_s);
      if (has(Kind::Agent)) ratios["p99_vs_own_p50"].push_back(a.p99_us / a.p50_us);
      // The limit's own tail in the same round: a machine that stalls both
      // shows here, apart from anything the agent does.
      if (has(Kind::Responder)) ratios["responder_p99_vs_own_p50"].push_back(m.p99_us / m.p50_us);
    }
    std::fprintf(stderr, "agent: %s; medians over %d rounds:\n", g_agent_kind.c_str(), rounds);
    std::fprintf(stderr, "  %-9s %9s %9s %9s %9s %14s\n", "", "calls/s", "p50 us", "p99 us", "p99.9 us", "CPU ms/1000");
    for (Kind k : kinds) {
      std::vector<double> calls, p50, p99, p999, cpu;
      for (auto& f : all[k]) {
        calls.push_back(f.calls_per_s);
        p50.push_back(f.p50_us);
        p99.push_back(f.p99_us);
        p999.push_back(f.p999_us);
        cpu.push_back(f.cpu_ms_per_1000);
      }
      std::fprintf(stderr, "  %-9s %9.0f %9.1f %9.1f %9.1f %14.1f\n", kind_name(k), median(calls), median(p50),
                   median(p99), median(p999), median(cpu));
      std::string n = kind_name(k);
      state.counters[n + "_calls_per_s"] = median(calls);
      state.counters[n + "_p50_us"] = median(p50);
      state.counters[n + "_p99_us"] = median(p99);
      state.counters[n + "_p999_us"] = median(p999);
      state.counters[n + "_cpu_ms_per_1000"] = median(cpu);
    }
    std::fprintf(stderr, "  ratios per round (median):");
    for (auto& [name, v] : ratios) {
      std::fprintf(stderr, " %s %.2f", name.c_str(), median(v));
      state.counters[name] = median(v);
    }
    std::fprintf(stderr, "\n");
    // How often each tail stays under 3x its own p50, round by round.
    for (const char* name : {"p99_vs_own_p50", "responder_p99_vs_own_p50"}) {
      if (!ratios.contains(name)) continue;
      const auto& v = ratios[name];
      long under = std::count_if(v.begin(), v.end(), [](double r) { return r < 3.0; });
      std::fprintf(stderr, "  %s under 3 in %ld of %zu rounds\n", name, under, v.size());
    }
  }
}

BENCHMARK(BM_EchoSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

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

// The limit: a minimal single-threaded agent that answers echo calls by text
// surgery, without parsing JSON, one read and one write per call.
int run_as_responder(const std::string& url) {
  try {
    asio::io_context io;
    std::string_view rest = std::string_view(url).substr(url.find("//") + 2);
    std::string host(rest.substr(0, rest.find(':')));
    std::string port(rest.substr(rest.find(':') + 1, rest.find('/') - rest.find(':') - 1));
    std::string target(rest.substr(rest.find('/')));
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve(host, port));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer bench-token"); }));
    ws.handshake(host + ":" + port, target);
    ws.text(true);
    ws.write(asio::buffer(std::string_view(
        R"({"type":"register","device_id":"responder","version":"0.2.31","capabilities":["fs"],"platform":{"os":"macos","arch":"x86_64","version":""}})")));
    beast::flat_buffer in;
    std::string out;
    constexpr std::string_view kId = R"("request_id":")", kArgs = R"("args":)";
    for (;;) {
      in.clear();
      ws.read(in);
      std::string_view msg(static_cast<const char*>(in.cdata().data()), in.size());
      size_t id = msg.find(kId);
      size_t args = msg.find(kArgs);
      if (id == std::string_view::npos || args == std::string_view::npos) continue;
      id += kId.size();
      args += kArgs.size();
      out.assign(R"({"type":"tool_result","request_id":")");
      out.append(msg.substr(id, msg.find('"', id) - id));
      out.append(R"(","ok":true,"result":{"echo":)");
      out.append(msg.substr(args, msg.size() - 1 - args));
      out.append("}}");
      ws.write(asio::buffer(out));
    }
  } catch (const std::exception&) {
    return 0;  // the backend closed
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--as-agent") return run_as_agent(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--as-responder") return run_as_responder(argv[2]);
  if (std::string cpus = env_or("VORNIK_BENCH_CLIENT_CPUS", "0"); !cpus.empty()) {
    // The client on its own CPU list; children get theirs from taskset.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < cpus.size();) {
      size_t end = cpus.find(',', at);
      std::string part = cpus.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t dash = part.find('-');
      int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
      for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
      at = end == std::string::npos ? cpus.size() : end + 1;
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
