// Phone remote control end to end in one process: mac:remote_start streams
// the simulated 1600×1000 display at 30 fps requested to a relay on
// loopback (Beast, on a thread of its own).
//  - BM_RemoteFps: frames per second delivered to the relay while every
//    capture tick shows a changed screen, and the bytes per second.
//  - BM_RemoteGlassToWire: from a change of the screen to the relay's receipt
//    of the frame that shows it (includes waiting for the next capture tick,
//    up to 33 ms); p50/p95/max, and min as the capture-to-wire floor.
// Run it pinned to two cores to match the target: taskset -c 0,1 build/bench/remote_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/sim_world.h"
#include "tools/cua/remote/remote.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// One relay connection: the arrival time of every binary message.
struct Relay {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> frames;
  size_t bytes = 0;

  Relay() {
    thread = std::thread([this] {
      tcp::socket sock(io);
      acceptor.accept(sock);
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept();
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      for (;;) {
        ws.read(buf, ec);
        if (ec) return;
        auto at = Clock::now();
        if (!ws.got_text()) {
          std::lock_guard lock(mu);
          frames.push_back(at);
          bytes += buf.size();
          cv.notify_all();
        }
        buf.consume(buf.size());
      }
    });
  }
  ~Relay() { thread.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/r"; }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

fs::path setup(bool motion) {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("vornik-remote-bench-" + std::to_string(getpid()));
    fs::create_directories(d / "Library/Application Support/ai.vornik.agent");
    std::ofstream(d / "Library/Application Support/ai.vornik.agent/settings.json") << R"({"remote_ok": true})";
    setenv("HOME", d.c_str(), 1);
    return d;
  }();
  json w = {
      {"permissions", {{"screen_recording", true}, {"accessibility", true}}},
      {"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, 1600, 1000}}, {"scale", 1}, {"motion", motion}}}},
      {"frontmost", 1},
      {"apps", json::parse(R"([{"pid": 1, "windows": [
               {"id": 1, "frame": [100, 100, 900, 600], "color": "#f0d060"},
               {"id": 2, "frame": [700, 300, 600, 500], "color": "#3070c0"}]}])")}};
  std::ofstream(dir / "world.json") << w.dump();
  setenv("VORNIK_SIM_MAC", (dir / "world.json").c_str(), 1);
  platform::sim::reload();
  return dir;
}

tools::ToolResult call(const std::string& tool, json args) {
  auto fut = asio::co_spawn(
      runtime::io(),
      [](std::string t, json a) -> asio::awaitable<tools::ToolResult> {
        co_return co_await tools::run_handler(std::move(a), t, tools::ToolContext{});
      }(tool, std::move(args)),
      asio::use_future);
  return fut.get();
}

bool start(Relay& relay) {
  auto r = call("mac:remote_start", {{"session", "bench"}, {"url", relay.url()}, {"fps", 30}, {"max_edge", 1600}});
  return r && (*r)["width"] == 1600 && (*r)["height"] == 1000;
}

void BM_RemoteFps(benchmark::State& state) {
  setup(true);
  Relay relay;
  if (!start(relay)) return state.SkipWithError("start failed");
  // Let the stream settle past its first key frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t frames = 0;
  double seconds = 0;
  size_t bytes0 = 0, bytes1 = 0;
  for (auto _ : state) {
    size_t n0 = relay.count();
    {
      std::lock_guard lock(relay.mu);
      bytes0 = relay.bytes;
    }
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    frames += relay.count() - n0;
    std::lock_guard lock(relay.mu);
    bytes1 = relay.bytes;
  }
  call("mac:remote_stop", json::object());
  state.counters["fps"] = frames / seconds;
  state.counters["kB_per_s"] = (bytes1 - bytes0) / 1000.0 / 5.0;
  state.counters["dropped"] = static_cast<double>(tools::cua::remote::frames_dropped());
}
BENCHMARK(BM_RemoteFps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RemoteGlassToWire(benchmark::State& state) {
  setup(false);
  Relay relay;
  if (!start(relay)) return state.SkipWithError("start failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  int step = 0;
  for (auto _ : state) {
    // Each change lands at another phase of the capture tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (step * 7) % 33));
    size_t n0 = relay.count();
    auto t0 = Clock::now();
    {
      auto& w = platform::sim::world();
      std::lock_guard lock(w.mu);
      w.doc["apps"][0]["windows"][0]["frame"][0] = 100 + (++step % 50) * 4;
    }
    std::unique_lock lock(relay.mu);
    if (!relay.cv.wait_for(lock, std::chrono::seconds(2), [&] { return relay.frames.size() > n0; }))
      return state.SkipWithError("no frame");
    auto took = relay.frames[n0] - t0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  call("mac:remote_stop", json::object());
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["max_ms"] = ms.back();
  state.counters["min_ms"] = ms.front();
}
BENCHMARK(BM_RemoteGlassToWire)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
