// Internals of the ScreenCapture module shared by its entry points: the time
// limits, the blocking pattern and the standard-error lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace screen_capture {

// How long the blocking entry points wait for their system work. Tests shrink them.
struct Timings {
  std::chrono::milliseconds window_shot{8000};
  std::chrono::milliseconds stream_stop{3000};
  std::chrono::milliseconds stream_start{10000};
  std::chrono::milliseconds launch{15000};
};
Timings& timings();

// Rounds to the nearest integer, halves away from zero.
int64_t round_half_away(double v);

// One line on standard error, written in a single write.
void write_stderr_line(std::string_view line);

// The cells one blocking call shares with its detached task. Either side may
// drop them first; a late task writes only here.
template <class T>
struct Cells {
  std::binary_semaphore signal{0};
  std::mutex mu;  // orders the task's publishing against the caller giving up
  std::optional<T> result;
  std::atomic<int32_t> status{0};
  bool finished = false;   // the task has stored its outcome
  bool abandoned = false;  // the caller has returned on its time limit

  explicit Cells(int32_t initial_status = 0) : status(initial_status) {}

  // Task side: stores the outcome unless the caller has given up. Returns false
  // when it gave up (the outcome is then the task's to discard).
  bool publish(std::optional<T> value, int32_t code) {
    std::lock_guard lock(mu);
    if (abandoned) return false;
    result = std::move(value);
    status.store(code);
    finished = true;
    return true;
  }
  // Task side: exactly once, after publishing.
  void done() { signal.release(); }
};

// Starts `work` detached and waits for its signal, at most `limit` (none: no limit).
// Returns true when the task finished in time; false on time-out, after which the
// task's outcome is discarded. When no thread can be started, `work` runs here:
// shared with the thread's closure, so that a thread that failed to start
// leaves it whole (its captures are not moved into the closure it dropped).
template <class T, class Work>
bool run_blocking(const std::shared_ptr<Cells<T>>& cells, std::optional<std::chrono::milliseconds> limit, Work work) {
  auto shared = std::make_shared<Work>(std::move(work));
  try {
    std::thread([cells, shared] { (*shared)(*cells); }).detach();
  } catch (const std::system_error&) {
    (*shared)(*cells);
  }
  if (!limit) {
    cells->signal.acquire();
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + *limit;
  if (cells->signal.try_acquire_until(deadline)) return true;
  std::lock_guard lock(cells->mu);
  if (cells->finished) return true;  // published just as the limit passed
  cells->abandoned = true;
  return false;
}

// Buffers handed to the caller, released by mac_free / mac_free_str.
uint8_t* copy_out(const std::vector<uint8_t>& bytes);
char* copy_out(const std::string& text);

// For tests: forget the application folders so the next scan recomputes them.
void reset_app_dirs();

}  // namespace screen_capture
