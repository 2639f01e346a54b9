// main() of every test executable. Several test files share one executable,
// so a listener puts back what a test may leave changed in the process: the
// environment, the working folder, the simulated Mac, the timing records and
// the test hooks.
// CTest runs each test in a process of its own anyway; this keeps a whole
// executable runnable in one process, in any order.
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <filesystem>
#include <map>
#include <string>

#include "codex_service/store.h"
#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "platform/sim/sim_world.h"
#include "screen_capture/bridge.h"
#include "tools/codex/resume.h"
#include "tools/cua/automation_request.h"
#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/remote/remote.h"
#include "tools/cua/state/state.h"
#include "tools/cua/web/web.h"
#include "util/runtime.h"
#include "util/ws_dial.h"
#include "ws_client/upload/upload.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// Writes only what changed: work a test started may still read the
// environment on the runtime's threads, and a rewrite of an unchanged
// variable would swap its text under that reader.
void restore_environment(const std::map<std::string, std::string>& saved) {
  auto now = environment();
  for (const auto& [name, value] : now) {
    if (!saved.contains(name)) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : saved) {
    auto it = now.find(name);
    if (it == now.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
  }
}

void reset_timings() {
  tools::codex::resume::timings() = {};
  screen_capture::timings() = {};
  tools::cua::automation_request::timings() = {};
  tools::cua::dispatch::timings() = {};
  tools::cua::remote::timings() = {};
  tools::cua::state::timings() = {};
  tools::cua::web::timings() = {};
}

class ProcessReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    env_ = environment();
    std::error_code ec;
    cwd_ = std::filesystem::current_path(ec);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    restore_environment(env_);
    std::error_code ec;
    if (!cwd_.empty()) std::filesystem::current_path(cwd_, ec);
    reset_timings();
    ws_client::upload::watch_chunk_queue() = {};  // a test's watch must not outlive the test
    util::ws_dial::set_lookup_hook({});
    codex_service::before_open() = {};
    // The world follows VORNIK_SIM_MAC as restored: a fresh Mac when unset.
    platform::sim::reload();
    platform::sim::reset_ax();
    platform::sim::reset_events();
  }

  std::map<std::string, std::string> env_;
  std::filesystem::path cwd_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessReset);
  int code = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // the exit below skips the check LeakSanitizer runs at exit
#endif
  // As the agent ends: work a test started may still run on the runtime's
  // threads (a hung lookup, a blocking job), and static teardown or atexit
  // handlers such as OpenSSL's clean-up would free what it still uses.
  runtime::exit_process(code);
}
