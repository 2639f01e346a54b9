// Codex store readers on a large generated store:
// - the session list's first page over 10,000 sessions spread over 365 days;
// - the history of one 200 MiB rollout file (bytes read reported as a counter).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codex_service/store.h"
#include "tools/codex/readers.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSessions = 10000, kDays = 365;
constexpr size_t kBigRollout = 200u << 20;

void write(const fs::path& p, const std::string& bytes, int64_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string item(const std::string& role, const std::string& text) {
  json line = {
      {"type", "response_item"},
      {"payload", {{"type", "message"}, {"role", role}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
  return line.dump() + "\n";
}

struct Store {
  fs::path home;
  fs::path big;
  Store() {
    char tmpl[] = "/tmp/vornik-codex-bench-XXXXXX";
    home = mkdtemp(tmpl);
    const int64_t start = 1717200000;  // 2024-06-01
    char day[16], id[64];
    for (int i = 0; i < kSessions; ++i) {
      int d = i * kDays / kSessions;
      time_t t = start + d * 86400 + (i % 24) * 3600;
      std::strftime(day, sizeof day, "%Y/%m/%d", gmtime(&t));
      std::snprintf(id, sizeof id, "0190%04x-%04x-7000-8000-%012x", d, i, i);
      json meta = {{"type", "session_meta"},
                   {"payload",
                    {{"id", id},
                     {"cwd", "/Users/dev/proj" + std::to_string(i % 40)},
                     {"timestamp", "2024-06-01T00:00:00Z"},
                     {"model_provider", "openai"},
                     {"git", {{"branch", "main"}}}}}};
      std::string body = meta.dump() + "\n" + item("user", "<environment_context>x</environment_context>") +
                         item("user", "Session number " + std::to_string(i) + " asks something") +
                         item("assistant", std::string(600, 'a'));
      write(home / "sessions" / day / ("rollout-" + std::string(id) + ".jsonl"), body, t);
    }
    // One long session: 200 MiB of alternating messages and tool traffic.
    big = home / "sessions/2025/06/01/rollout-big-0000-0000-0000-000000000000.jsonl";
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20); ++i)
      chunk += item(i % 2 ? "assistant" : "user", "line " + std::to_string(i) + " " + std::string(1500, 'x'));
    std::string header = json({{"type", "session_meta"}, {"payload", {{"id", "big"}}}}).dump() + "\n";
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    out << header;
    for (size_t n = header.size(); n < kBigRollout; n += chunk.size()) out << chunk;
    out.close();
    setenv("CODEX_HOME", home.c_str(), 1);
  }
  ~Store() { fs::remove_all(home); }
};

Store& store() {
  static Store s;
  return s;
}

void BM_ListFirstPage(benchmark::State& state) {
  store();
  json args = {{"limit", state.range(0)}};
  for (auto _ : state) {
    auto r = tools::codex::list(args);
    if (!r || (*r)["sessions"].size() != static_cast<size_t>(state.range(0))) state.SkipWithError("short page");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListFirstPage)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_EnumerateFiles(benchmark::State& state) {
  auto root = store().home / "sessions";
  for (auto _ : state) benchmark::DoNotOptimize(codex_service::enumerate_files(root));
}
BENCHMARK(BM_EnumerateFiles)->Unit(benchmark::kMillisecond);

// max_items, max_bytes (0 = default 64 MiB).
void BM_ReadHistoryBigRollout(benchmark::State& state) {
  const fs::path& big = store().big;
  uint64_t max_items = static_cast<uint64_t>(state.range(0));
  uint64_t max_bytes = state.range(1) ? static_cast<uint64_t>(state.range(1)) : 64u << 20;
  uint64_t bytes = 0, items = 0;
  for (auto _ : state) {
    util::Fd fd(::open(big.c_str(), O_RDONLY));
    auto r = tools::codex::read_rollout_tail(fd.get(), big, max_items, max_bytes);
    if (!r) state.SkipWithError("read failed");
    bytes = r->bytes_read;
    items = r->items.size();
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(big)) / (1 << 20);
  state.counters["read_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ReadHistoryBigRollout)->Args({200, 0})->Args({1000, 0})->Args({100000, 0})->Unit(benchmark::kMillisecond);

// The tool's whole road for the default call, JSON result included.
void BM_ReadHistoryTool(benchmark::State& state) {
  json args = {{"rollout_path", store().big.string()}};
  for (auto _ : state) benchmark::DoNotOptimize(tools::codex::read_history(args));
}
BENCHMARK(BM_ReadHistoryTool)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
