// Runs tool calls in a process held to a limit on threads, the way a per-user
// process limit holds the agent:
//   thread_limit_host UID ROOT PATH CALLS
// Root is not bound by the limit, so it first becomes user UID (one no other
// process runs as). It starts the runtime, limits the user to the threads it
// has now, and runs CALLS read_file calls of PATH in ROOT at once; then it
// lets the user start two more threads and runs them again. For each round it
// prints "<round>: answered N of CALLS, ok N" and one "  error <text> xN" line
// per distinct failure, then "alive" once both rounds are over.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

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

void run_round(const char* name, const std::string& root, const std::string& path, int calls) {
  Round r;
  for (int i = 0; i < calls; ++i) {
    boost::asio::co_spawn(runtime::io(), tools::dispatch("read_file", {{"path", path}}, "sandboxed", root, 30000),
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
  r.cv.wait_for(lock, std::chrono::seconds(60), [&] { return r.answered == calls; });
  std::printf("%s: answered %d of %d, ok %d\n", name, r.answered, calls, r.ok);
  for (const auto& [text, n] : r.errors) std::printf("  error %s x%d\n", text.c_str(), n);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: thread_limit_host UID ROOT PATH CALLS\n", stderr);
    return 2;
  }
  auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    std::perror("becoming the user");
    return 2;
  }
  runtime::start();
  const rlim_t now = threads_now();
  rlimit limit{now, now + 2};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  const int calls = std::stoi(argv[4]);
  run_round("no thread to spare", argv[2], argv[3], calls);
  limit.rlim_cur = now + 2;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  run_round("two threads to spare", argv[2], argv[3], calls);
  std::puts("alive");
  // As the agent ends: pool threads may still wind down. Also skips the leak
  // checker's exit scan, which needs a thread of its own the limit refuses.
  runtime::exit_process(0);
}
