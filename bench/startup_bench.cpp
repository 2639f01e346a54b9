// Placeholder so the bench target builds; real benchmarks live beside it.
#include <benchmark/benchmark.h>

#include "util/text.h"

static void BM_LossyUtf8Ascii(benchmark::State& state) {
  std::string s(1 << 20, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(util::lossy_utf8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_LossyUtf8Ascii);
BENCHMARK_MAIN();
