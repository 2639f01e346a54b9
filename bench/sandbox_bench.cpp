// The workspace jail on long paths: a path of n KB made of one-letter folders
// below the root, missing from the file system (so resolved through its
// nearest existing ancestor), then the sensitive-file check of the result.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tools/core/sandbox.h"

namespace {

namespace fs = std::filesystem;

const std::string& root() {
  static const std::string r = [] {
    char tmpl[] = "/tmp/vornik-sandbox-bench-XXXXXX";
    return fs::canonical(::mkdtemp(tmpl)).string();
  }();
  return r;
}

void BM_CheckedPathLong(benchmark::State& state) {
  std::string path;
  while (path.size() < static_cast<size_t>(state.range(0)) * 1024) path += "d/";
  path += "f.txt";
  std::optional<std::string> r = root();
  for (auto _ : state) {
    auto got = tools::sandbox::checked_path(path, r, false);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.counters["components"] = static_cast<double>(path.size() / 2);
}
BENCHMARK(BM_CheckedPathLong)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
