// mac:app_state end to end through tools::dispatch on the simulated Mac: an
// app whose window shows 400 elements, with and without the window shot.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_world.h"
#include "tools/cua/state/state.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace {

using nlohmann::json;

// 20 plain groups of 20 elements each: buttons, fields, check boxes and text.
json window_of_400() {
  json groups = json::array();
  for (int g = 0; g < 20; ++g) {
    json kids = json::array();
    for (int i = 0; i < 20; ++i) {
      std::string n = std::to_string(g * 20 + i);
      switch (i % 4) {
        case 0:
          kids.push_back({{"AXRole", "AXButton"}, {"AXTitle", "b" + n}, {"actions", {"AXPress"}}});
          break;
        case 1:
          kids.push_back(
              {{"AXRole", "AXTextField"}, {"AXTitle", "f" + n}, {"AXValue", "v"}, {"settable", {"AXValue"}}});
          break;
        case 2:
          kids.push_back({{"AXRole", "AXCheckBox"}, {"AXTitle", "c" + n}, {"AXValue", 0}, {"actions", {"AXPress"}}});
          break;
        default:
          kids.push_back({{"AXRole", "AXStaticText"}, {"AXValue", "t" + n}});
      }
    }
    groups.push_back({{"AXRole", "AXGroup"}, {"children", kids}});
  }
  return groups;
}

struct Setup {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vornik-look-bench-" + std::to_string(getpid()));
  Setup() {
    std::filesystem::create_directories(dir / "home");
    json world = {
        {"permissions", {{"accessibility", true}, {"screen_recording", true}}},
        {"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, 1440, 900}}, {"scale", 2.0}}}},
        {"apps",
         {{{"pid", 4242},
           {"bundle_id", "com.example.big"},
           {"name", "Big"},
           {"windows", {{{"id", 1}, {"title", "Big"}, {"frame", {100, 80, 900, 600}}}}},
           {"ax", {{"children", {{{"AXRole", "AXWindow"}, {"window", 1}, {"children", window_of_400()}}}}}}}}}};
    std::ofstream(dir / "world.json") << world.dump();
    setenv("VORNIK_SIM_MAC", (dir / "world.json").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    platform::sim::reload();
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_AppState(benchmark::State& state) {
  static Setup setup;
  json args = {{"app", "Big"}, {"screenshot", state.range(0) != 0}, {"_granted", {"computer_use"}}};
  for (auto _ : state) {
    auto fut =
        boost::asio::co_spawn(runtime::io(), tools::dispatch("mac:app_state", args, "sandboxed", std::nullopt, 30000),
                              boost::asio::use_future);
    auto out = fut.get();
    auto& done = std::get<tools::Dispatched::Done>(out.v);
    if (!done.ok) {
      state.SkipWithError(done.error.value_or("failed").c_str());
      break;
    }
    benchmark::DoNotOptimize(done);
    state.PauseTiming();
    platform::sim::clear_ax_calls();  // the stand-in's call log would grow without end
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppState)->ArgName("screenshot")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
