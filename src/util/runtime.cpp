#include "util/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/log.h"

namespace runtime {
namespace {

constexpr size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdle = std::chrono::seconds(10);
// How long a job no new thread could be started for waits for a busy one to
// come free. The pool's threads may be held by calls that never return (a
// hung name lookup): past this the job is refused rather than left waiting.
constexpr auto kQueuedForBusy = std::chrono::seconds(5);

struct Workers {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
};

struct BlockingJob {
  uint64_t id = 0;
  std::move_only_function<void()> run;
  std::move_only_function<void(std::exception_ptr)> refused;
};

struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<BlockingJob> jobs;
  size_t threads = 0;
  size_t idle = 0;
  uint64_t next_id = 0;

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, kBlockingIdle, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto job = std::move(jobs.front().run);
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        logging::warn("blocking job failed", {{"error", e.what()}});
      }
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

// The workers, started on first use; they live for the whole process:
// detached work may outlast main().
Workers& workers() {
  static Workers* started = [] {
    auto* w = new Workers;
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([w] {
        for (;;) {
          try {
            w->io.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "fatal: task escaped with an exception: %s\n", e.what());
            exit_process(101);
          }
        }
      }).detach();
    }
    return w;
  }();
  return *started;
}

}  // namespace

void start() { workers(); }

boost::asio::io_context& io() { return workers().io; }

namespace {

// Takes job `id` out of the queue if no thread has taken it yet; with the
// pool's lock held.
std::optional<BlockingJob> unqueue(BlockingPool& p, uint64_t id) {
  auto it = std::find_if(p.jobs.begin(), p.jobs.end(), [id](const BlockingJob& j) { return j.id == id; });
  if (it == p.jobs.end()) return std::nullopt;
  std::optional<BlockingJob> job(std::move(*it));
  p.jobs.erase(it);
  return job;
}

void refuse(std::optional<BlockingJob> job, std::exception_ptr why) {
  if (job && job->refused) job->refused(why);
}

// Refuses job `id` once kQueuedForBusy has passed, unless a thread took it.
// Returns false when no timer could be set, the job left queued.
bool refuse_later(BlockingPool& p, uint64_t id, std::exception_ptr why) {
  try {
    auto timer = std::make_shared<boost::asio::steady_timer>(io(), kQueuedForBusy);
    timer->async_wait([&p, id, why, timer](const boost::system::error_code&) {
      std::unique_lock lock(p.mu);
      auto job = unqueue(p, id);
      lock.unlock();
      if (job) logging::warn("blocking pool: no thread came free for a job", {{"waited_s", kQueuedForBusy.count()}});
      refuse(std::move(job), why);
    });
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job, std::move_only_function<void(std::exception_ptr)> refused) {
  auto& p = pool();
  std::unique_lock lock(p.mu);
  const uint64_t id = ++p.next_id;
  p.jobs.push_back({id, std::move(job), std::move(refused)});
  if (p.idle >= p.jobs.size() || p.threads >= kMaxBlockingThreads) {
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  std::exception_ptr why;
  try {
    std::thread([&p] { p.worker(); }).detach();
    return;
  } catch (...) {  // std::system_error under a process or thread limit
    why = std::current_exception();
  }
  lock.lock();
  --p.threads;
  if (p.threads > 0) {
    // The pool's threads may all be held by work that never ends: the job
    // waits a bounded time for one of them, then hears why it cannot run.
    p.cv.notify_one();
    lock.unlock();
    if (!refuse_later(p, id, why)) {
      lock.lock();
      auto mine = unqueue(p, id);
      lock.unlock();
      refuse(std::move(mine), why);
    }
    return;
  }
  // No thread at all: nothing queued would ever run. Each job's waiter hears
  // of it now, and the next submission tries to start a thread again.
  std::deque<BlockingJob> stranded;
  stranded.swap(p.jobs);
  lock.unlock();
  try {
    std::rethrow_exception(why);
  } catch (const std::exception& e) {
    logging::warn("blocking pool: no thread could be started", {{"error", e.what()}, {"jobs", stranded.size()}});
  } catch (...) {
  }
  for (auto& j : stranded) {
    if (j.refused) j.refused(why);
  }
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace runtime
