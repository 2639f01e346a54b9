// Runs one of the agent's process-wide tasks on its own, with shortened
// timings, so tests can watch it end the process as it would end the agent.
//   agent_task_host updater FIRST_MS PAUSE_MS [MAX_BINARY_BYTES]
//   agent_task_host watcher PERIOD_MS
//   agent_task_host replace SRC SHA256   (puts SRC in place of this program)
// Exits 9 after VORNIK_TEST_HOST_LIFE_MS (default 30000) if nothing ended it
// before; a task that returns prints "task ended" and the process lives on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "state_watcher.h"
#include "updater.h"
#include "util/log.h"
#include "util/runtime.h"

int main(int argc, char** argv) {
  logging::init_logging();
  std::string what = argc > 1 ? argv[1] : "";
  auto ms = [&](int i) { return std::chrono::milliseconds(std::stoll(argv[i])); };
  boost::asio::awaitable<void> task;
  if (what == "updater" && argc >= 4) {
    updater::Timings t;
    t.first_check = ms(2);
    t.pause = ms(3);
    if (argc >= 5) t.max_binary = std::stoull(argv[4]);
    task = updater::run_loop(t);
  } else if (what == "replace" && argc >= 4) {
    auto r = updater::atomic_replace(argv[2], argv[3]);
    std::printf("%s\n", r ? "replaced" : r.error().long_text().c_str());
    return r ? 0 : 1;
  } else if (what == "watcher" && argc >= 3) {
    task = state_watcher::run_loop(state_watcher::Timings{.period = ms(2)});
  } else {
    std::fputs("usage: agent_task_host updater FIRST_MS PAUSE_MS [MAX] | watcher PERIOD_MS | replace SRC SHA\n",
               stderr);
    return 2;
  }
  boost::asio::co_spawn(runtime::io(), std::move(task), [](std::exception_ptr) {
    std::puts("task ended");
    std::fflush(stdout);
  });
  const char* life = std::getenv("VORNIK_TEST_HOST_LIFE_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(life ? std::stoll(life) : 30000));
  runtime::exit_process(9);
}
