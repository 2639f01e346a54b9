// Blocking work raced against a deadline (runtime::spawn_blocking_within). A
// job the pool refuses is covered under a real thread limit in runtime_e2e_test.
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/support.h"
#include "util/runtime_async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a race ended with, as one text: "value 7", "done", "timed out", "failed: <what>".
template <class F>
std::string race_outcome(Clock::duration limit, F job) {
  auto body = [](Clock::duration limit, F job) -> asio::awaitable<std::string> {
    try {
      auto done = co_await runtime::spawn_blocking_within(limit, std::move(job));
      if (!done) co_return "timed out";
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        co_return "done";
      } else {
        co_return "value " + std::to_string(*done);
      }
    } catch (const std::exception& e) {
      co_return std::string("failed: ") + e.what();
    }
  };
  return asio::co_spawn(runtime::io(), body(limit, std::move(job)), asio::use_future).get();
}

// A job that waits until released: work that really runs late.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 2min, [&] { return open; });
  }
};

TEST(SpawnBlockingWithin, WorkThatEndsOrFailsEndsTheRaceAtOnce) {
  struct Case {
    std::string name, expected;
    std::function<std::string()> race;
  };
  static constexpr auto kLimit = 60s;
  for (const auto& c : std::vector<Case>{
           {"value", "value 7", [] { return race_outcome(kLimit, [] { return 7; }); }},
           {"void job", "done", [] { return race_outcome(kLimit, [] {}); }},
           {"job throws", "failed: disk on fire",
            [] { return race_outcome(kLimit, []() -> int { throw std::runtime_error("disk on fire"); }); }},
       }) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    EXPECT_EQ(c.race(), c.expected);
    EXPECT_LT(Clock::now() - started, kLimit) << "the work, not the limit, ended the race";
  }
}

TEST(SpawnBlockingWithin, WorkThatRunsLateLosesToTheDeadlineAndRunsOn) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = Clock::now();
  EXPECT_EQ(race_outcome(1s,
                         [gate, finished] {
                           gate->wait();
                           finished->store(true);
                           return 1;
                         }),
            "timed out");
  EXPECT_GE(Clock::now() - started, 1s);
  EXPECT_FALSE(finished->load()) << "the job was still running when the race ended";
  gate->release();
  // The abandoned job still runs to its end on the pool.
  EXPECT_TRUE(testsupport::wait_until([&] { return finished->load(); }, 30s));
}

}  // namespace
