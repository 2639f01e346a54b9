// What the updater and the state-file watcher spend per check: the digest of
// a cached binary, the manifest read, the version comparison, one stat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "state_watcher.h"
#include "updater.h"

static void BM_Sha256(benchmark::State& state) {
  std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(updater::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

static void BM_ParseManifest(benchmark::State& state) {
  std::string text = R"({"latest":"0.2.32","min_supported":"0.2.0","release_notes_url":"https://notes.invalid/0.2.32",)"
                     R"("urls":{"x86_64-apple-darwin":{"url":"https://dl.invalid/x86","sha256":")" +
                     std::string(64, 'a') + R"("},"aarch64-apple-darwin":{"url":"https://dl.invalid/arm","sha256":")" +
                     std::string(64, 'b') + R"("}}})";
  for (auto _ : state) benchmark::DoNotOptimize(updater::parse_manifest(text));
}
BENCHMARK(BM_ParseManifest);

static void BM_IsNewer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(updater::is_newer("0.2.32-rc1", "0.2.31"));
}
BENCHMARK(BM_IsNewer);

static void BM_WatcherSnapshot(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "vornik-bench-state.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(R"({"device_id":"a","device_token":"b"})", f);
    std::fclose(f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(state_watcher::take_snapshot(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WatcherSnapshot);

BENCHMARK_MAIN();
