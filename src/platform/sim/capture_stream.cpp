// Capture streams of the simulated screen: one thread per stream stands for
// the sample handler queue. Each tick delivers an idle sample when nothing
// on the display changed, else a complete frame rendered as 4:2:0.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture.h"
#include "platform/sim/render.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_mac.h"

namespace platform::sim {
namespace {
// The last sample's time stamp, of any stream; never freed.
std::atomic<int64_t>& last_pts() {
  static auto* pts = new std::atomic<int64_t>{0};
  return *pts;
}
}  // namespace
int64_t last_sample_pts_ns() { return last_pts().load(); }
}  // namespace platform::sim

namespace platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

// What the worker shares with the stream object; outlives both.
struct Core {
  Filter filter;
  StreamConfig config;
  std::function<void(const SysError&)> did_stop;
  std::function<void(const Sample&)> output;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool quit = false;  // stop requested or the stream object is gone
};

MediaTime now_time() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return MediaTime{ns, 1000000000};
}

void run(std::shared_ptr<Core> core) {
  pthread_setname_np(pthread_self(), "vornik-stream");
  auto interval = std::chrono::nanoseconds(1000000000);
  const auto& mfi = core->config.minimum_frame_interval;
  if (mfi.timescale > 0 && mfi.value > 0) interval = std::chrono::nanoseconds(mfi.value * 1000000000 / mfi.timescale);
  auto runtime_fault = sim::fault("stream_runtime");
  auto started_at = Clock::now();
  auto next = started_at;
  std::vector<sim::Paint> last;
  bool have_last = false;
  int64_t tick = 0;
  std::vector<std::shared_ptr<PixelBuffer>> pool;
  for (;;) {
    {
      std::unique_lock lock(core->mu);
      core->cv.wait_until(lock, next, [&] { return core->quit; });
      if (core->quit) return;
    }
    if (runtime_fault.error && runtime_fault.after_ms >= 0 &&
        Clock::now() - started_at >= std::chrono::milliseconds(runtime_fault.after_ms)) {
      core->did_stop(SysError{"SCStreamError", *runtime_fault.error});
      return;
    }
    Sample sample;
    sample.pts = now_time();
    auto s = sim::screen();
    const sim::SimDisplay* d = nullptr;
    for (const auto& x : s.displays)
      if (x.id == core->filter.display_id) d = &x;
    if (!d) {
      sample.frame_status = FrameStatus::blank;
    } else {
      auto paints = sim::paint_display(s, *d, core->config.width, core->config.height, std::nullopt,
                                       core->config.shows_cursor, tick);
      if (have_last && sim::same_paints(paints, last)) {
        sample.frame_status = FrameStatus::idle;
      } else {
        // Reuse a surface the receiver has let go of, as the system's pool does.
        std::shared_ptr<PixelBuffer> buf;
        for (auto& p : pool)
          if (p.use_count() == 1) buf = p;
        if (!buf) {
          buf = std::make_shared<PixelBuffer>();
          buf->width = static_cast<int>(core->config.width);
          buf->height = static_cast<int>(core->config.height);
          if (static_cast<int>(pool.size()) < core->config.queue_depth) pool.push_back(buf);
        }
        sim::fill_420(*buf, paints);
        sample.frame_status = FrameStatus::complete;
        sample.image = buf;
        last = std::move(paints);
        have_last = true;
        ++tick;
      }
    }
    sim::last_pts().store(sample.pts.value);
    core->output(sample);
    next += interval;
    if (next < Clock::now()) next = Clock::now();  // a slow receiver skips frames, never bursts
  }
}

}  // namespace

struct Stream {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  ~Stream() {
    std::lock_guard lock(core->mu);
    core->quit = true;
    core->cv.notify_all();
  }
};

std::shared_ptr<Stream> create_stream(const Filter& f, const StreamConfig& c,
                                      std::function<void(const SysError&)> did_stop) {
  auto s = std::make_shared<Stream>();
  s->core->filter = f;
  s->core->config = c;
  s->core->did_stop = std::move(did_stop);
  return s;
}

std::optional<SysError> add_output(Stream& s, std::function<void(const Sample&)> on_sample) {
  auto f = sim::fault("add_output");
  if (f.error) return SysError{"SCStreamError", *f.error};
  std::lock_guard lock(s.core->mu);
  s.core->output = std::move(on_sample);
  return std::nullopt;
}

std::optional<SysError> start_capture(Stream& s) {
  auto f = sim::fault("stream_start");
  sim::delay(f);
  if (f.error) return SysError{"SCStreamError", *f.error};
  std::lock_guard lock(s.core->mu);
  if (s.core->started || s.core->quit) return SysError{"SCStreamError", "The stream is already running."};
  if (!s.core->output) return SysError{"SCStreamError", "The stream has no output."};
  s.core->started = true;
  try {
    std::thread(run, s.core).detach();
  } catch (const std::system_error& e) {
    return SysError{"SCStreamError", e.what()};
  }
  return std::nullopt;
}

std::optional<SysError> stop_capture(Stream& s) {
  auto f = sim::fault("stream_stop");
  sim::delay(f);
  {
    std::lock_guard lock(s.core->mu);
    s.core->quit = true;
    s.core->cv.notify_all();
  }
  if (f.error) return SysError{"SCStreamError", *f.error};
  return std::nullopt;
}

}  // namespace platform::capture
