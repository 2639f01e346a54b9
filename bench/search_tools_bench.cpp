// grep and glob tool calls end to end against the bare programs on the same
// tree: this project's own sources copied 20 times into a temporary folder.
//
//   build/bench/search_tools_bench
//
// Compare BM_GrepTool with BM_RgBare and BM_GlobTool with BM_FindBare (and
// BM_FdBare when fdfind is installed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "tools/dispatch/dispatch.h"
#include "util/child.h"
#include "util/runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 20;

struct Tree {
  fs::path root;
  size_t files = 0;
  Tree() {
    char tmpl[] = "/tmp/vornik-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    fs::path src = fs::path(__FILE__).parent_path().parent_path();
    for (int i = 0; i < kCopies; ++i) {
      for (auto part : {"src", "tests", "native", "docs", "scripts", "bench"}) {
        if (!fs::exists(src / part)) continue;
        fs::create_directories(root / ("copy" + std::to_string(i)));
        fs::copy(src / part, root / ("copy" + std::to_string(i)) / part, fs::copy_options::recursive);
      }
    }
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) ++files;
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

tools::DispatchDone dispatch(const std::string& tool, tools::json args) {
  auto fut = boost::asio::co_spawn(runtime::io(),
                                   tools::dispatch(tool, std::move(args), "sandboxed", tree().root.string(), 60000),
                                   boost::asio::use_future);
  return std::get<tools::DispatchDone>(fut.get().v);
}

size_t run_bare(std::string program, std::vector<std::string> args) {
  util::child::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.err = util::child::Stdio::Null;
  util::child::RunOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = util::child::run(std::move(spec), o);
  return r ? r->out.size() : 0;
}

const char* kPattern = "ToolError";

void BM_GrepTool(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto d = dispatch("grep", {{"pattern", kPattern}});
    bytes = d.result->at("hits").get_ref<const std::string&>().size();
  }
  state.counters["hits_bytes"] = static_cast<double>(bytes);
  state.counters["files"] = static_cast<double>(tree().files);
}

void BM_RgBare(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state)
    bytes = run_bare("rg", {"--no-heading", "--with-filename", "--line-number", "--max-count=200", "--", kPattern,
                            tree().root.string()});
  state.counters["hits_bytes"] = static_cast<double>(bytes);
}

void BM_GlobTool(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) n = dispatch("glob", {{"pattern", "**/*.cpp"}}).result->at("matches").size();
  state.counters["matches"] = static_cast<double>(n);
}

void BM_FindBare(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = run_bare("find", {tree().root.string(), "-name", "*.cpp"});
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void BM_FdBare(benchmark::State& state) {
  if (run_bare("fdfind", {"--version"}) == 0) {
    state.SkipWithError("fdfind not installed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = run_bare("fdfind", {"--no-ignore", "--hidden", "--glob", "*.cpp", tree().root.string()});
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FdBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
