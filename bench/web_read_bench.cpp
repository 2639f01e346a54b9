// mac:web_read end to end through tools::dispatch on a page with 2,000
// elements, in a real headless Chromium behind the osascript stand-in, and
// its parts: the stand-in's round trip with an empty page script, the reader
// script's own time in the page, and our rendering of its answer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "support/chromium.h"
#include "support/http_peer.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "tools/cua/web/web.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace {

using nlohmann::json;
namespace web = tools::cua::web;

struct Setup {
  testsupport::TempDir site;
  testsupport::SimMac mac;
  std::unique_ptr<testsupport::HttpPeer> http;
  web::Browser browser;
  std::string answer;  // one reader answer, for the rendering benchmark

  Setup() {
    setenv("HOME", (mac.dir / "home").c_str(), 1);
    http = std::make_unique<testsupport::HttpPeer>(site.path);
    auto pages = std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/web/pages";
    http->set_routes({{"/many.html",
                       {{"body_file", (pages / "many.html").string()},
                        {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}}}});
    json world = {
        {"apps", {{{"pid", 700}, {"bundle_id", "com.google.Chrome"}, {"name", "Google Chrome"}}}},
        {"frontmost", 700},
        {"programs", {{"osascript", testsupport::peers_dir() + "/browser-osascript.py"}}},
        {"browser",
         {{"devtools", testsupport::chromium_devtools()}, {"state", (site.path / "browser-state.json").string()}}},
    };
    mac.set(world);
    std::string url = http->base_url() + "/many.html?n=2000";
    json spec = {{"windows", {{url}}}};
    auto r =
        testsupport::run_program({testsupport::peers_dir() + "/browser-osascript.py", "--setup", spec.dump()}, {}, 60);
    if (r.exit_code != 0) throw std::runtime_error("setup: " + r.err);
    auto b = web::pick("chrome");
    if (!b) throw std::runtime_error("no browser: " + b.error().debug());
    browser = *b;
    auto a = web::js(browser, std::nullopt, web::reader_script("bench"));
    if (!a) throw std::runtime_error("no answer: " + a.error().debug());
    answer = *a;
  }
};

Setup* setup = nullptr;

void BM_WebReadEndToEnd(benchmark::State& state) {
  json args = {{"browser", "chrome"}, {"_granted", {"computer_use"}}};
  for (auto _ : state) {
    auto fut =
        boost::asio::co_spawn(runtime::io(), tools::dispatch("mac:web_read", args, "sandboxed", std::nullopt, 30000),
                              boost::asio::use_future);
    auto d = fut.get();
    auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
    if (!done || !done->ok) state.SkipWithError("mac:web_read failed");
  }
}
BENCHMARK(BM_WebReadEndToEnd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// osascript stand-in and DevTools round trip with a page script that does nothing.
void BM_StandInRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto r = web::js(setup->browser, std::nullopt, "''");
    if (!r) state.SkipWithError("js failed");
  }
}
BENCHMARK(BM_StandInRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The reader script's own time in the page, measured there.
void BM_ReaderScriptInPage(benchmark::State& state) {
  std::string timed = "(() => { const t0 = performance.now(); const a = " + web::reader_script("bench") +
                      "; return String(performance.now() - t0); })()";
  for (auto _ : state) {
    auto r = web::js(setup->browser, std::nullopt, timed);
    if (!r) {
      state.SkipWithError("js failed");
      break;
    }
    state.SetIterationTime(std::stod(*r) / 1000.0);
  }
}
BENCHMARK(BM_ReaderScriptInPage)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Reading the answer as JSON and rendering it, in the agent.
void BM_ParseAndRender(benchmark::State& state) {
  for (auto _ : state) {
    auto a = web::parse_answer(setup->answer);
    auto r = web::render("Google Chrome", *a);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->answer.size()));
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  runtime::start();
  int code = 0;
  try {
    setup = new Setup;
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    fprintf(stderr, "web_read_bench: %s\n", e.what());
    code = 1;
  }
  delete setup;
  testsupport::stop_chromium();
  benchmark::Shutdown();
  return code;
}
