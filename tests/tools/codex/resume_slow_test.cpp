// The resume waiter's real 2 s poll: a session stays busy until the waiter
// has seen its turn end, then takes a new turn.
#include <gtest/gtest.h>

#include <thread>

#include "codex_service/probe.h"
#include "support/fake_codex.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/codex/resume.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::json;

tools::DispatchDone call(const std::string& tool, json args) {
  return std::get<tools::Dispatched::Done>(tooltest::dispatch(tool, std::move(args), "sandboxed", std::nullopt).v);
}

TEST(CodexResumeSlow, SessionFreeAboutTwoSecondsAfterItsTurnEnds) {
  testsupport::TempDir t;
  auto record = t / "record";
  fs::create_directories(record);
  auto fake = testsupport::codex::write_fake(t / "bin/codex", "codex-cli 0.46.0", 0,
                                             testsupport::codex::recording_turn(record, true));
  codex_service::settings().candidates = std::vector<std::string>{fake.string()};
  const std::string s = "0199a0b1-eeee-7000-8000-000000000001";
  json args = {{"session_id", s}, {"prompt", "go on"}, {"cwd", t.path.string()}};

  const auto poll = tools::codex::resume::timings().wait_poll;
  ASSERT_EQ(poll, 2s);
  // Before the call, so before its waiter's first look: the waiter's next look,
  // the first that can see the turn's end, comes at least one poll later.
  // When the call answered, which a busy machine delays, is no start.
  const auto began = std::chrono::steady_clock::now();
  auto first = call("codex_resume", args);
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  auto started = std::chrono::steady_clock::now();
  std::string pid = (*first.result)["pid"];
  testsupport::write_file(record / s / "go", "");
  ASSERT_TRUE(testsupport::wait_until([&] {
    return call("bash_tail", {{"pid", pid}}).result->at("running") == false;
  }));
  ASSERT_EQ(call("bash_tail", {{"pid", pid}}).result->at("exit_code"), 0);

  // Ended, but the waiter has not looked yet.
  auto busy = call("codex_resume", args);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.error.value_or("").rfind("codex session \"" + s + "\" is already running a turn", 0), 0u);

  tools::DispatchDone next;
  while (!(next = call("codex_resume", args)).ok && std::chrono::steady_clock::now() - started < 5s)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(next.ok) << next.error.value_or("");
  auto freed = std::chrono::steady_clock::now();
  EXPECT_GE(freed - began, poll);
  EXPECT_LT(freed - started, 4000ms);  // not a look later than the next

  EXPECT_TRUE(testsupport::ProcWatch().wait_children_gone(5000ms));
  codex_service::settings().candidates.reset();
}

}  // namespace
