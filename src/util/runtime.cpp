#include "util/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace runtime {
namespace {

constexpr size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

struct Workers {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
};

struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;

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
      auto job = std::move(jobs.front());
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

// Both live for the whole process: detached work may outlast main().
Workers* g_workers = nullptr;
std::once_flag g_start;
BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

}  // namespace

void start() {
  std::call_once(g_start, [] {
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
    g_workers = w;
  });
}

boost::asio::io_context& io() {
  start();
  return g_workers->io;
}

void submit_blocking(std::move_only_function<void()> job) {
  auto& p = pool();
  std::unique_lock lock(p.mu);
  p.jobs.push_back(std::move(job));
  if (p.idle >= p.jobs.size() || p.threads >= kMaxBlockingThreads) {
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  std::thread([&p] { p.worker(); }).detach();
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace runtime
