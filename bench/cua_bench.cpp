// Computer-use primitives on the simulated Mac: reading argument records,
// key chords, posting typed text and dumping an accessibility tree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sim/sim_events.h"
#include "platform/sim/sim_world.h"
#include "tools/cua/args.h"
#include "tools/cua/ax.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/keys.h"

namespace {

using nlohmann::json;

// A window of `rows` rows of five cells each: about 6 × rows elements.
json big_tree(int rows) {
  json table = json::array();
  for (int r = 0; r < rows; ++r) {
    json cells = json::array();
    for (int c = 0; c < 5; ++c)
      cells.push_back({{"AXRole", "AXCell"}, {"AXTitle", "cell " + std::to_string(c)}, {"AXValue", "值"}});
    table.push_back({{"AXRole", "AXRow"}, {"children", cells}});
  }
  return {{"children", {{{"AXRole", "AXWindow"}, {"AXTitle", "Big"}, {"children", table}}}}};
}

// The world file, removed when the benchmarks end.
struct WorldFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vornik-cua-bench-" + std::to_string(getpid()) + ".json");
  ~WorldFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void load_world(int rows) {
  static WorldFile world_file;
  const auto& file = world_file.path;
  json world = {{"permissions", {{"accessibility", true}}},
                {"apps", {{{"pid", 42}, {"name", "Big"}, {"ax", big_tree(rows)}}}}};
  std::ofstream(file) << world.dump();
  setenv("VORNIK_SIM_MAC", file.c_str(), 1);
  platform::sim::reload();
}

void BM_ReadActWire(benchmark::State& state) {
  json args = json::parse(R"({"app":"备忘录","action":"click","index":12,"look":true,"_granted":["computer_use"]})");
  for (auto _ : state) benchmark::DoNotOptimize(tools::cua::args::read<tools::cua::args::ActWire>(args));
}
BENCHMARK(BM_ReadActWire);

void BM_Chord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tools::cua::keys::chord("cmd + shift + page_down"));
}
BENCHMARK(BM_Chord);

void BM_TypeText100Chars(benchmark::State& state) {
  load_world(1);
  std::string text;
  for (int i = 0; i < 20; ++i) text += "你好，w😀";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tools::cua::cgevent::type_text(text, 7));
    platform::sim::clear_posted_events();
  }
}
BENCHMARK(BM_TypeText100Chars);

void BM_DumpTree(benchmark::State& state) {
  load_world(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tools::cua::ax::dump_tree(42, 6, false));
  state.SetItemsProcessed(state.iterations() * (state.range(0) * 6 + 2));
}
BENCHMARK(BM_DumpTree)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
