// Upload throughput of the real agent (`vornik-agent connect`) sending a
// 1 GiB file to a loopback WebSocket backend that only counts what arrives,
// and the agent's resident memory: idle after registering, and its peak
// during the uploads (VmHWM). The peak should stay near idle plus the queues'
// bound (about 40 chunks of 2.67 MB), whatever the file's size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "util/child.h"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kFileBytes = uint64_t{1} << 30;

// A backend that registers the agent, sends one upload request per round and
// counts the chunk bytes until the round's end frame.
struct Sink {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool registered = false;
  bool stop = false;
  int go = 0, done = 0;
  std::string request;
  uint64_t content_bytes = 0;
  std::string end_frame;

  uint16_t port() const { return acceptor.local_endpoint().port(); }

  void run() {
    try {
      tcp::socket sock(io);
      acceptor.accept(sock);
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.read_message_max(64 << 20);
      ws.accept();
      beast::flat_buffer buf;
      ws.read(buf);  // the register frame
      buf.consume(buf.size());
      {
        std::lock_guard lock(mu);
        registered = true;
      }
      cv.notify_all();
      for (int round = 1;; ++round) {
        std::string req;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go >= round || stop; });
          if (go < round) return;
          req = request;
        }
        ws.text(true);
        ws.write(asio::buffer(req));
        for (;;) {
          ws.read(buf);
          std::string_view msg(static_cast<const char*>(buf.data().data()), buf.size());
          static constexpr std::string_view kChunk = R"({"type":"upload_chunk")";
          if (msg.starts_with(kChunk)) {
            auto at = msg.find(R"("content_b64":")");
            size_t b64 = msg.size() - (at + 15) - 2;
            size_t pad = msg.size() >= 4 && msg[msg.size() - 3] == '=' ? (msg[msg.size() - 4] == '=' ? 2 : 1) : 0;
            std::lock_guard lock(mu);
            content_bytes += b64 / 4 * 3 - pad;
          } else if (msg.find(R"("request_id":"bench)") != std::string_view::npos) {
            std::lock_guard lock(mu);
            end_frame = std::string(msg.substr(0, 300));
            done = round;
            cv.notify_all();
            buf.consume(buf.size());
            break;
          }
          buf.consume(buf.size());
        }
      }
    } catch (const std::exception&) {
      std::lock_guard lock(mu);
      done = -1;
      cv.notify_all();
    }
  }
};

long long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (in >> k) {
    if (k == key + ":") {
      long long v = 0;
      in >> v;
      return v;
    }
  }
  return -1;
}

std::string agent_path() {
  // bench/upload_bench next to the build's vornik-agent.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vornik-agent").string();
}

void BM_UploadOneGiBLoopback(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vornik-upload-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "home/Library/Application Support/ai.vornik.agent");
  {
    std::ofstream(dir / "home/Library/Application Support/ai.vornik.agent/state.json")
        << R"({"device_id":"bench","device_token":"bench"})";
    std::ofstream(dir / "world.json") << R"({"permissions":{"accessibility":true,"screen_recording":true}})";
    std::string block(1 << 20, '\0');
    std::mt19937_64 gen(1);
    for (auto& c : block) c = static_cast<char>(gen());
    std::ofstream f(dir / "big.bin", std::ios::binary);
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i) {
      block[0] = static_cast<char>(i);  // no two blocks alike
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  Sink sink;
  sink.request = R"({"type":"upload_request","request_id":"bench","paths":[")" + (dir / "big.bin").string() +
                 R"("],"permission_mode":"yolo","max_total_bytes":4294967296})";
  sink.thread = std::thread([&] { sink.run(); });

  util::child::Spec spec;
  spec.program = agent_path();
  spec.args = {"connect"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("HOME=") && !entry.starts_with("VORNIK_")) env.emplace_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("VORNIK_SIM_MAC=" + (dir / "world.json").string());
  env.push_back("VORNIK_BACKEND_URL=http://127.0.0.1:" + std::to_string(sink.port()));
  env.push_back("VORNIK_DISABLE_AUTO_UPDATE=1");
  env.push_back("VORNIK_LOG=warn");
  spec.env = env;
  spec.out = util::child::Stdio::Null;
  spec.err = util::child::Stdio::Null;
  auto agent = util::child::spawn(spec);
  if (!agent) {
    state.SkipWithError("cannot start vornik-agent");
    sink.acceptor.close();
    sink.thread.detach();
    return;
  }
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait_for(lock, std::chrono::seconds(20), [&] { return sink.registered; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the agent settles before it reads
  const long long idle = status_kib(agent->pid(), "VmRSS");

  int round = 0;
  bool ok = true;
  long long peak_first = 0;
  for (auto _ : state) {
    ++round;
    {
      std::lock_guard lock(sink.mu);
      sink.content_bytes = 0;
      sink.go = round;
    }
    sink.cv.notify_all();
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.done == round || sink.done < 0; });
    if (sink.done < 0 || sink.content_bytes != kFileBytes ||
        sink.end_frame.find("upload_complete") == std::string::npos) {
      ok = false;
      break;
    }
    if (round == 1) peak_first = status_kib(agent->pid(), "VmHWM");
  }
  const long long peak = status_kib(agent->pid(), "VmHWM");
  (void)agent->signal(SIGKILL);
  (void)agent->wait_blocking();
  {
    std::lock_guard lock(sink.mu);
    sink.stop = true;
  }
  sink.cv.notify_all();
  sink.thread.join();
  fs::remove_all(dir);
  if (!ok) {
    state.SkipWithError("upload did not complete whole");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["idle_rss_MiB"] = static_cast<double>(idle) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_over_idle_MiB"] = static_cast<double>(peak - idle) / 1024;
  // The same peak after the first GiB: later rounds must not raise it.
  state.counters["peak_after_first_MiB"] = static_cast<double>(peak_first) / 1024;
}

}  // namespace

BENCHMARK(BM_UploadOneGiBLoopback)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
