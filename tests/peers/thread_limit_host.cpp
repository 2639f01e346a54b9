// Runs tool calls in a process held to a limit on threads, the way a per-user
// process limit holds the agent:
//   thread_limit_host UID ROOT CALLS TOOL ARGS [HUNG]
// Root is not bound by the limit, so it first becomes user UID (one no other
// process runs as). It starts the runtime, holds HUNG pool threads (default 0)
// in jobs that never return, limits the user to the threads it has now, and runs CALLS calls of TOOL with the JSON ARGS
// in ROOT at once; then it lets the user start two more threads and runs them again. For each round it prints "<round>:
// answered N of CALLS, ok N", one "  error <text> xN" line per distinct failure and "  race: <outcome>" for one
// blocking job raced against a limit ("done", "timed out" or "failed: <why>"), then "alive" once both rounds are
// over.
// Every limit that could answer a call (the call's own, the gated mac: tools', the relay's connect, the race's) is
// an hour, far past the 120 s a round waits for its answers: a call that a limit would have answered is not answered
// at all, whatever the machine's load, where one answered by its refusal is.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/remote/remote.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"
#include "util/runtime_async.h"

namespace {

size_t threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

struct Round {
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, ok = 0;
  std::map<std::string, int> errors;
};

constexpr std::chrono::hours kOutOfReach{1};

boost::asio::awaitable<std::string> race() {
  auto job = [] { return 1; };
  try {
    auto done = co_await runtime::spawn_blocking_within(kOutOfReach, std::move(job));
    co_return done ? "done" : "timed out";
  } catch (const std::exception& e) {
    co_return std::string("failed: ") + e.what();
  }
}

void run_round(const char* name, const std::string& root, int calls, const std::string& tool,
               const nlohmann::json& args) {
  Round r;
  for (int i = 0; i < calls; ++i) {
    const auto limit_ms = static_cast<uint64_t>(std::chrono::milliseconds(kOutOfReach).count());
    boost::asio::co_spawn(runtime::io(), tools::dispatch(tool, args, "sandboxed", root, limit_ms),
                          [&r](std::exception_ptr ep, tools::Dispatched d) {
                            std::lock_guard lock(r.mu);
                            ++r.answered;
                            auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
                            if (ep)
                              ++r.errors["exception"];
                            else if (!done)
                              ++r.errors["needs grant"];
                            else if (done->ok)
                              ++r.ok;
                            else
                              ++r.errors[done->error.value_or("")];
                            r.cv.notify_all();
                          });
  }
  std::unique_lock lock(r.mu);
  // Room for a loaded machine: under AddressSanitizer twenty relay starts one after another take half a minute.
  r.cv.wait_for(lock, std::chrono::seconds(120), [&] { return r.answered == calls; });
  std::printf("%s: answered %d of %d, ok %d\n", name, r.answered, calls, r.ok);
  for (const auto& [text, n] : r.errors) std::printf("  error %s x%d\n", text.c_str(), n);
  lock.unlock();
  auto raced = boost::asio::co_spawn(runtime::io(), race(), boost::asio::use_future);
  std::printf("  race: %s\n", raced.get().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fputs("usage: thread_limit_host UID ROOT CALLS TOOL ARGS [HUNG]\n", stderr);
    return 2;
  }
  auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    std::perror("becoming the user");
    return 2;
  }
  tools::cua::dispatch::timings() = {.app_limit = kOutOfReach, .browser_limit = kOutOfReach};
  tools::cua::remote::timings().send_limit = kOutOfReach;
  runtime::start();
  // As lookups that never answer hold pool threads.
  const int hung = argc == 7 ? std::stoi(argv[6]) : 0;
  for (int i = 0; i < hung; ++i) {
    runtime::submit_blocking([] {
      for (;;) pause();
    });
  }
  const rlim_t now = threads_now();
  rlimit limit{now, now + 2};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  const int calls = std::stoi(argv[3]);
  const auto args = nlohmann::json::parse(argv[5]);
  run_round("no thread to spare", argv[2], calls, argv[4], args);
  limit.rlim_cur = now + 2;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  run_round("two threads to spare", argv[2], calls, argv[4], args);
  std::puts("alive");
  // As the agent ends: pool threads may still wind down. Also skips the leak
  // checker's exit scan, which needs a thread of its own the limit refuses.
  runtime::exit_process(0);
}
