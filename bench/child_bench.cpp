// Child start-to-reap cost, and the registry's output paths.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tools/handlers/proc_registry.h"
#include "util/child.h"

using namespace std::chrono_literals;

static void BM_SpawnWaitBlocking(benchmark::State& state) {
  for (auto _ : state) {
    auto r = util::child::run(util::child::Spec{.program = "true"}, {.timeout = 10s});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SpawnWaitBlocking)->Unit(benchmark::kMicrosecond);

static void BM_SpawnWaitAsync(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    auto fut = boost::asio::co_spawn(io, util::child::run_async(util::child::Spec{.program = "true"}, {.timeout = 10s}),
                                     boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(fut.get());
  }
}
BENCHMARK(BM_SpawnWaitAsync)->Unit(benchmark::kMicrosecond);

// Throughput of reading a child's output through the capped reader (64 MiB).
static void BM_ReadCapped(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    auto c = util::child::spawn(util::child::Spec{.program = "head", .args = {"-c", "67108864", "/dev/zero"}});
    auto fut = boost::asio::co_spawn(io, c->out.read_capped(size_t{1} << 30), boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(fut.get());
    (void)c->wait_blocking();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 67108864);
}
BENCHMARK(BM_ReadCapped)->Unit(benchmark::kMillisecond);

static void BM_OutputBufferAppendLines(benchmark::State& state) {
  tools::handlers::OutputBuffer buf(65536);
  std::string line(80, 'x');
  line.back() = '\n';
  for (auto _ : state) buf.append(line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
}
BENCHMARK(BM_OutputBufferAppendLines);

static void BM_TailLines200Of64KiB(benchmark::State& state) {
  std::string bytes;
  while (bytes.size() < 65536) bytes += "a line of output, not too long, with some words in it\n";
  for (auto _ : state) benchmark::DoNotOptimize(tools::handlers::tail_lines(bytes, 200));
}
BENCHMARK(BM_TailLines200Of64KiB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
