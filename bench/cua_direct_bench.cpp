// The low-level computer-use tools on the simulated Mac: parsing a large app
// listing, one osascript round trip (a stand-in that exits at once), a
// display screenshot through the dispatcher and an accessibility dump by
// bundle id (which lists the apps first).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sim/sim_world.h"
#include "tools/cua/applescript.h"
#include "tools/cua/apps.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string listing(int rows) {
  std::string out;
  for (int i = 0; i < rows; ++i)
    out +=
        "com.example.app" + std::to_string(i) + "\tApp " + std::to_string(i) + "\t" + std::to_string(1000 + i) + "\n";
  return out;
}

// A folder with the world file and the stand-in osascript, removed at exit.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("vornik-cua-direct-bench-" + std::to_string(getpid()));
  Fixture() {
    fs::create_directories(dir);
    auto listing_file = dir / "listing.txt";
    std::ofstream(listing_file) << listing(60) << "com.apple.Notes\tNotes\t501\n";
    auto osa = dir / "osascript";
    std::ofstream(osa) << "#!/bin/sh\ncase \"$2\" in *'System Events'*) cat '" << listing_file.string() << "';; esac\n";
    ::chmod(osa.c_str(), 0755);
    json tree = {{"children",
                  {{{"AXRole", "AXWindow"},
                    {"AXTitle", "Notes"},
                    {"children", {{{"AXRole", "AXButton"}, {"AXTitle", "Send"}}}}}}}};
    json world = {{"permissions", {{"accessibility", true}, {"screen_recording", true}}},
                  {"programs", {{"osascript", osa.string()}}},
                  {"apps", {{{"pid", 501}, {"bundle_id", "com.apple.Notes"}, {"name", "Notes"}, {"ax", tree}}}}};
    std::ofstream(dir / "world.json") << world.dump();
    setenv("VORNIK_SIM_MAC", (dir / "world.json").c_str(), 1);
    platform::sim::reload();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture*& the_fixture() {
  static Fixture* f = nullptr;
  return f;
}
void fixture() {
  if (!the_fixture()) the_fixture() = new Fixture;
}

template <class T>
T run_co(boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(runtime::io(), std::move(aw), boost::asio::use_future).get();
}

void BM_ParseListing(benchmark::State& state) {
  std::string text = listing(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tools::cua::apps::parse_listing(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseListing)->Arg(50)->Arg(500);

void BM_OsascriptRoundTrip(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto r = run_co(tools::cua::applescript::run("return 1", std::nullopt));
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_OsascriptRoundTrip)->Unit(benchmark::kMillisecond);

void BM_ToolCall(benchmark::State& state, const char* tool, json args) {
  fixture();
  for (auto _ : state) {
    auto d = run_co(tools::dispatch(tool, args, "yolo", std::nullopt, 30000));
    auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
    if (!done || !done->ok) state.SkipWithError(done && done->error ? done->error->c_str() : "refused");
  }
}
BENCHMARK_CAPTURE(BM_ToolCall, screenshot_default, "mac:screenshot", json(nullptr))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolCall, ax_tree_by_bundle_id, "mac:ax_tree", json{{"target", "com.apple.Notes"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToolCall, ax_tree_by_pid, "mac:ax_tree", json{{"target", 501}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  runtime::start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete the_fixture();  // removes the folder; the process then ends without static teardown
  runtime::exit_process(0);
}
