// The Codex CLI side on generated stores:
// - the changed-session poll (no change) as the history grows: it should not;
// - detect's session count over the whole store (no CLI candidates);
// - one version probe of a small sh CLI (a process start and reap).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "codex_service/poller.h"
#include "codex_service/probe.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerDay = 20;

std::map<int, fs::path> made;  // removed at the end

// `days` days of `kPerDay` sessions each, ending 2025-06-30.
fs::path make_store(int days) {
  if (auto it = made.find(days); it != made.end()) return it->second;
  char tmpl[] = "/tmp/vornik-codex-cli-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  const int64_t end = 1751241600;  // 2025-06-30
  char day[16], name[128];
  for (int d = 0; d < days; ++d) {
    time_t t = end - static_cast<int64_t>(d) * 86400;
    std::strftime(day, sizeof day, "%Y/%m/%d", gmtime(&t));
    fs::create_directories(home / "sessions" / day);
    for (int i = 0; i < kPerDay; ++i) {
      std::snprintf(name, sizeof name, "rollout-2025-01-01T00-00-00-0190%04x-%04x-7000-8000-000000000000.jsonl", d, i);
      std::ofstream(home / "sessions" / day / name) << "{}\n";
    }
  }
  made[days] = home;
  return home;
}

void BM_PollNoChange(benchmark::State& state) {
  fs::path sessions = make_store(static_cast<int>(state.range(0))) / "sessions";
  codex_service::RolloutBaseline base;
  codex_service::poll_changed_rollouts(base, sessions);
  for (auto _ : state) benchmark::DoNotOptimize(codex_service::poll_changed_rollouts(base, sessions));
  state.counters["watched"] = static_cast<double>(base.size());
}
BENCHMARK(BM_PollNoChange)->Arg(3)->Arg(30)->Arg(365)->Unit(benchmark::kMicrosecond);

void BM_DetectSessionCount(benchmark::State& state) {
  fs::path home = make_store(static_cast<int>(state.range(0)));
  setenv("CODEX_HOME", home.c_str(), 1);
  codex_service::settings().candidates = std::vector<std::string>{};
  uint64_t n = 0;
  for (auto _ : state) n = codex_service::detect().session_count;
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_DetectSessionCount)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_VersionProbe(benchmark::State& state) {
  char tmpl[] = "/tmp/vornik-codex-cli-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path cli = dir / "codex";
  std::ofstream(cli) << "#!/bin/sh\necho 'codex-cli 0.46.0'\n";
  chmod(cli.c_str(), 0755);
  for (auto _ : state) benchmark::DoNotOptimize(codex_service::try_version_at(cli.string()));
  fs::remove_all(dir);
}
BENCHMARK(BM_VersionProbe)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [days, home] : made) fs::remove_all(home);
}
