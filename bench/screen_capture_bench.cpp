// The capture bridge against the reference tools, each measured in the same run:
//  - a display screenshot of 2880×1800 points to JPEG vs tjbench on the same raw image;
//  - the 1920×1080 stream at 60 fps requested (and unthrottled) vs ffmpeg's libx264
//    ultrafast/zerolatency on the same frames.
// Run it pinned to two cores to match the target: taskset -c 0,1 build/bench/screen_capture_bench
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/sim/render.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_world.h"
#include "screen_capture/screen_capture.h"
#include "util/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;

void write_world(bool motion_1080p) {
  nlohmann::json w = {
      {"permissions", {{"screen_recording", true}}},
      {"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, 2880, 1800}}, {"scale", 2}, {"color", "#1e2a38"}}}},
      {"frontmost", 2},
      {"cursor", {1200, 700}},
      {"apps", nlohmann::json::parse(R"([
        {"pid": 1, "windows": [{"id": 1, "frame": [100, 100, 1400, 900], "color": "#f0d060"}]},
        {"pid": 2, "windows": [{"id": 2, "frame": [900, 500, 1600, 1000], "color": "#3070c0"},
                               {"id": 3, "frame": [200, 1100, 600, 500], "color": "#c03030"}]}])")}};
  if (motion_1080p)
    w["displays"] = {{{"id", 1}, {"main", true}, {"frame", {0, 0, 1920, 1080}}, {"scale", 1}, {"motion", true}}};
  std::ofstream(g_dir / "world.json") << w.dump();
  setenv("VORNIK_SIM_MAC", (g_dir / "world.json").c_str(), 1);
  platform::sim::reload();
}

void BM_DisplayShotJpeg(benchmark::State& state) {
  write_world(false);
  for (auto _ : state) {
    uint8_t* buf = nullptr;
    ssize_t len = 0;
    int32_t w = 0, h = 0;
    if (mac_screenshot(0, nullptr, 2880, 0.72, &buf, &len, &w, &h) != 0) state.SkipWithError("screenshot failed");
    mac_free(buf);
  }
}
BENCHMARK(BM_DisplayShotJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

platform::capture::Image raw_image() {
  write_world(false);
  platform::capture::Filter f{.kind = platform::capture::Filter::Kind::display, .display_id = 1};
  return *platform::capture::capture_image(f, {.width = 2880, .height = 1800, .shows_cursor = true});
}

// TurboJPEG alone on the same raw image, as tjbench measures it.
void BM_TurboJpegSameImage(benchmark::State& state) {
  auto img = raw_image();
  tjhandle h = tjInitCompress();
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned long len = 0;
    tjCompress2(h, img.rgb(), img.width, 0, img.height, TJPF_RGB, &out, &len, TJSAMP_420, 72, 0);
    tjFree(out);
  }
  tjDestroy(h);
}
BENCHMARK(BM_TurboJpegSameImage)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// tjbench's compression frame rate on the raw image as a PPM.
double tjbench_ms() {
  auto img = raw_image();
  auto ppm = g_dir / "display.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << img.width << " " << img.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(img.rgb()), static_cast<std::streamsize>(img.size()));
  }
  auto text = run_capture("tjbench " + ppm.string() + " 72 -subsamp 420 -componly -benchtime 3 -warmup 1 2>&1");
  auto at = text.find("Frame rate:");
  if (at == std::string::npos) return -1;
  double fps = std::atof(text.c_str() + at + 11);
  return fps > 0 ? 1000.0 / fps : -1;
}

double shot_ms(int n) {
  write_world(false);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    uint8_t* buf = nullptr;
    ssize_t len = 0;
    int32_t w = 0, h = 0;
    mac_screenshot(0, nullptr, 2880, 0.72, &buf, &len, &w, &h);
    mac_free(buf);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

struct StreamStats {
  std::mutex mu;
  int frames = 0;
  int64_t bytes = 0;
  std::vector<double> latency_ms;
  static void cb(const uint8_t*, ssize_t len, int32_t, void* ctx) {
    auto* s = static_cast<StreamStats*>(ctx);
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // Frames are encoded on the capture's thread as they arrive, so the latest
    // sample is the one this callback carries.
    double lat = (now - platform::sim::last_sample_pts_ns()) / 1e6;
    std::lock_guard lock(s->mu);
    ++s->frames;
    s->bytes += len;
    s->latency_ms.push_back(lat);
  }
};

struct StreamResult {
  double fps, mean_latency_ms, max_latency_ms, mbit_s;
};

StreamResult stream(int32_t fps, double seconds) {
  write_world(true);
  StreamStats s;
  int32_t wh[2];
  if (mac_stream_start(fps, 1920, 8000000, StreamStats::cb, &s, wh) != 0) return {-1, -1, -1, -1};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  int f0;
  int64_t b0;
  size_t l0;
  {
    std::lock_guard lock(s.mu);
    f0 = s.frames, b0 = s.bytes, l0 = s.latency_ms.size();
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double el;
  StreamResult r{};
  {
    std::lock_guard lock(s.mu);
    el = std::chrono::duration<double>(Clock::now() - t0).count();
    r.fps = (s.frames - f0) / el;
    r.mbit_s = (s.bytes - b0) * 8 / el / 1e6;
    double sum = 0, mx = 0;
    for (size_t i = l0; i < s.latency_ms.size(); ++i) sum += s.latency_ms[i], mx = std::max(mx, s.latency_ms[i]);
    size_t n = s.latency_ms.size() - l0;
    r.mean_latency_ms = n ? sum / n : -1;
    r.max_latency_ms = mx;
  }
  mac_stream_stop();
  return r;
}

// ffmpeg's libx264 on the same rendered frames, fed through a pipe as fast as it takes them.
double ffmpeg_fps(int frames) {
  write_world(true);
  auto scr = platform::sim::screen();
  std::vector<std::vector<uint8_t>> raw;
  for (int t = 0; t < 120; ++t) {
    platform::capture::PixelBuffer b;
    b.width = 1920;
    b.height = 1080;
    platform::sim::fill_420(b, platform::sim::paint_display(scr, scr.displays[0], 1920, 1080, std::nullopt, false, t));
    std::vector<uint8_t> f(b.luma);
    f.insert(f.end(), b.chroma.begin(), b.chroma.end());
    raw.push_back(std::move(f));
  }
  std::string cmd =
      "ffmpeg -v error -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i - -c:v libx264 -preset ultrafast "
      "-tune zerolatency -b:v 8M -f null - 2>/dev/null";
  auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return -1;
  for (int i = 0; i < frames; ++i) fwrite(raw[i % raw.size()].data(), 1, raw[0].size(), p);
  pclose(p);
  return frames / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vornik-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double tj = tjbench_ms();
  double shot = shot_ms(60);
  std::printf("\nDisplay screenshot 2880x1800 -> JPEG q0.72\n");
  std::printf("  bridge mac_screenshot: %.2f ms/shot\n  tjbench (same raw, compress only): %.2f ms/shot\n", shot, tj);
  std::printf("  ratio bridge/tjbench: %.2fx (goal <= 1.2x)\n", tj > 0 ? shot / tj : -1);

  auto s60 = stream(60, 5);
  auto smax = stream(1000, 5);
  double ff = ffmpeg_fps(900);
  std::printf("\nStream 1920x1080, 8 Mbit/s\n");
  std::printf("  bridge at 60 fps requested: %.1f fps, latency mean %.2f ms max %.2f ms (%.2f frames), %.1f Mbit/s\n",
              s60.fps, s60.mean_latency_ms, s60.max_latency_ms, s60.max_latency_ms / (1000.0 / 60), s60.mbit_s);
  std::printf("  bridge unthrottled: %.1f fps, latency mean %.2f ms\n", smax.fps, smax.mean_latency_ms);
  std::printf("  ffmpeg libx264 ultrafast zerolatency: %.1f fps\n", ff);
  std::printf("  ratio ffmpeg/bridge throughput: %.2fx (goal <= 1.2x)\n", smax.fps > 0 ? ff / smax.fps : -1);
  fs::remove_all(g_dir);
  return 0;
}
