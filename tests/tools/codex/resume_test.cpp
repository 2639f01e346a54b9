// Codex session resume through the dispatcher, against fake CLIs.
#include "tools/codex/resume.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "codex_service/probe.h"
#include "support/codex_fixture.h"
#include "support/fake_codex.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using tools::json;
using namespace testsupport::codex;

const std::string kBusyTail =
    " is already running a turn; close the Codex TUI window or wait for the current turn to finish";
const std::string kNotFound =
    "codex binary not found on this Mac (looked in PATH, ~/.local/bin, ~/.volta/bin, /opt/homebrew/bin). Install "
    "Codex CLI then re-enroll the sidecar.";

tools::DispatchDone call(const std::string& tool, json args) {
  return std::get<tools::Dispatched::Done>(
      tooltest::dispatch(tool, std::move(args), "sandboxed", std::nullopt, 1000).v);
}
std::string resume_error(const tools::DispatchDone& d) { return d.ok ? "ok" : d.error.value_or(""); }

json tail(const std::string& pid) {
  auto d = call("bash_tail", {{"pid", pid}, {"lines", 0}});
  EXPECT_TRUE(d.ok) << resume_error(d);
  return d.ok ? *d.result : json();
}

template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string slurp(const fs::path& p) { return fs::exists(p) ? testsupport::read_file(p) : std::string(); }

bool has_lock_entry(const std::string& session) {
  auto fut = boost::asio::co_spawn(
      runtime::io(),
      [](std::string s) -> boost::asio::awaitable<bool> {
        auto g = co_await tools::codex::resume::session_locks().lock.lock();
        co_return tools::codex::resume::session_locks().sessions.count(s) > 0;
      }(session),
      boost::asio::use_future);
  return fut.get();
}

bool registered_label(const std::string& label) {
  auto l = call("bash_list", nullptr);
  for (const auto& row : (*l.result)["processes"])
    if (row["cmd"] == label) return true;
  return false;
}

// A fake CLI, probed by its full path, with quick waiter polls.
struct Fixture : ::testing::Test {
  TempDir t;
  fs::path record = t / "record";
  fs::path work = t / "work";
  void SetUp() override {
    fs::create_directories(record);
    fs::create_directories(work);
    tools::codex::resume::timings().wait_poll = 20ms;
  }
  void TearDown() override {
    codex_service::settings().candidates.reset();
    tools::codex::resume::timings() = tools::codex::resume::Timings{};
    // Whatever a test left running (a turn that ignores SIGTERM, say).
    for (auto& e : fs::recursive_directory_iterator(record))
      if (e.path().filename() == "pid") ::kill(std::stoi(slurp(e.path())), SIGKILL);
    EXPECT_TRUE(testsupport::ProcWatch().wait_children_gone(5000ms));
  }
  fs::path fake(std::string_view turn) {
    auto p = write_fake(t / "bin/codex", "codex-cli 0.46.0", 0, turn, record);
    codex_service::settings().candidates = std::vector<std::string>{p.string()};
    return p;
  }
  json args(const std::string& session, std::string prompt = "fix the tests") const {
    return {{"session_id", session}, {"prompt", std::move(prompt)}, {"cwd", work.string()}};
  }
};

TEST_F(Fixture, OneTurnRecordedTailedAndFreedAfterItsExit) {
  auto fake_path = write_fake(t / "bin/codex", "codex-cli 0.46.0", 0, recording_turn(record, true), record);
  // The bare name goes through PATH, for the probe and for the start.
  codex_service::settings().candidates = std::vector<std::string>{"codex"};
  ScopedEnv path("PATH", (t / "bin").string() + ":" + std::getenv("PATH"));
  ScopedEnv mark("VORNIK_TEST_MARK", "mark 1");
  const std::string s = "0199a0b1-aaaa-7000-8000-000000000001";

  json a = args(s);
  a["model"] = "o3";
  a["request_id"] = "r1";
  a["other"] = 1;
  uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto d = call("codex_resume", a);
  ASSERT_TRUE(d.ok) << resume_error(d);
  json r = *d.result;
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "pid", "request_id", "session_id", "started_at_unix_ms"}));
  EXPECT_EQ(r["cwd"], work.string());
  EXPECT_EQ(r["request_id"], "r1");
  EXPECT_EQ(r["session_id"], s);
  EXPECT_GE(r["started_at_unix_ms"].get<uint64_t>(), before);
  std::string pid = r["pid"];
  ASSERT_TRUE(pid.size() > 1 && pid[0] == 'p' && pid.find_first_not_of("0123456789abcdef", 1) == std::string::npos);

  ASSERT_TRUE(eventually([&] { return tail(pid)["stdout"] == "{\"type\":\"thread.started\"}\n"; }));
  fs::path rec = record / s;
  EXPECT_EQ(slurp(rec / "argv"),
            "exec\nresume\n" + s + "\n--json\n--dangerously-bypass-approvals-and-sandbox\n-c\nmodel=o3\n-\n");
  EXPECT_EQ(slurp(rec / "cwd"), fs::canonical(work).string() + "\n");
  EXPECT_EQ(slurp(rec / "stdin"), "fix the tests\n");
  std::string env = slurp(rec / "env");
  EXPECT_NE(env.find("VORNIK_TEST_MARK=mark 1\n"), std::string::npos);
  EXPECT_NE(env.find("PATH=" + (t / "bin").string() + ":"), std::string::npos);
  EXPECT_EQ(slurp(record / "probed"), (t / "bin/codex").string() + "\n");  // found through PATH

  json running = tail(pid);
  EXPECT_EQ(running["cmd"], "codex exec resume " + s);
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["exit_code"], nullptr);
  EXPECT_EQ(running["stderr"], "working\n");

  // One turn per session: a second one is refused at once and leaves the first alone.
  auto busy = call("codex_resume", args(s));
  EXPECT_EQ(resume_error(busy), "codex session \"" + s + "\"" + kBusyTail);
  EXPECT_EQ(tail(pid)["running"], true);
  EXPECT_TRUE(has_lock_entry(s));

  // Another session runs beside it.
  const std::string s2 = "0199a0b1-aaaa-7000-8000-000000000002";
  auto other = call("codex_resume", args(s2, ""));
  ASSERT_TRUE(other.ok) << resume_error(other);
  EXPECT_EQ((*other.result)["request_id"], nullptr);
  // The fake prints its first line only after it has read all of its input.
  ASSERT_TRUE(eventually([&] { return tail((*other.result)["pid"])["stdout"] != ""; }));
  EXPECT_EQ(slurp(record / s2 / "stdin"), "\n");  // an empty prompt is one line feed
  EXPECT_EQ(slurp(record / s2 / "argv"),
            "exec\nresume\n" + s2 + "\n--json\n--dangerously-bypass-approvals-and-sandbox\n-\n");

  // The turn ends: bash_tail shows all of its output and its exit; the session is free again.
  testsupport::write_file(rec / "go", "");
  ASSERT_TRUE(eventually([&] { return tail(pid)["running"] == false; }));
  json ended = tail(pid);
  EXPECT_EQ(ended["exit_code"], 0);
  ASSERT_TRUE(eventually(
      [&] { return tail(pid)["stdout"] == "{\"type\":\"thread.started\"}\n{\"type\":\"turn.completed\"}\n"; }));
  ASSERT_TRUE(eventually([&] { return !has_lock_entry(s); }));
  testsupport::write_file(record / s2 / "go", "");

  fs::remove(rec / "stdin");
  auto again = call("codex_resume", args(s, "and now the docs\n"));  // already ends in a line feed
  ASSERT_TRUE(again.ok) << resume_error(again);
  EXPECT_NE((*again.result)["pid"], pid);
  ASSERT_TRUE(eventually([&] { return tail((*again.result)["pid"])["stdout"] != ""; }));
  EXPECT_EQ(slurp(rec / "stdin"), "and now the docs\n");
  (void)fake_path;
}

TEST_F(Fixture, RefusalsAndFailuresStartNothingAndHoldNoLock) {
  fake(recording_turn(record));
  auto file = t / "plain.txt";
  testsupport::write_file(file, "x");
  const std::string s = "0199a0b1-bbbb-7000-8000-000000000001";
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "invalid_args: missing required arg \"session_id\""},
      {nullptr, "invalid_args: missing required arg \"session_id\""},
      {{{"session_id", 5}, {"prompt", "p"}, {"cwd", work.string()}},
       "invalid_args: missing required arg \"session_id\""},
      {{{"session_id", s}, {"cwd", work.string()}}, "invalid_args: missing required arg \"prompt\""},
      {{{"session_id", s}, {"prompt", "p"}, {"cwd", nullptr}}, "invalid_args: missing required arg \"cwd\""},
      {{{"session_id", "--last"}, {"prompt", "p"}, {"cwd", work.string()}},
       "invalid_args: session_id must not begin with \"-\": \"--last\""},
      {{{"session_id", "-c"}, {"prompt", "p"}, {"cwd", file.string()}},
       "invalid_args: session_id must not begin with \"-\": \"-c\""},
      {{{"session_id", s}, {"prompt", "p"}, {"cwd", file.string()}},
       "cwd does not exist or is not a directory: \"" + file.string() + "\""},
      {{{"session_id", s}, {"prompt", "p"}, {"cwd", (t / "gone").string()}},
       "cwd does not exist or is not a directory: \"" + (t / "gone").string() + "\""},
      {{{"session_id", s}, {"prompt", "p"}, {"cwd", ""}}, "cwd does not exist or is not a directory: \"\""},
      {{{"session_id", s}, {"prompt", "p"}, {"cwd", "a\"b\n"}},
       "cwd does not exist or is not a directory: \"a\\\"b\\n\""},
  };
  for (int round = 0; round < 2; ++round) {  // a retry fails the same way: nothing was left held
    for (const auto& c : cases) EXPECT_EQ(resume_error(call("codex_resume", c.args)), c.error) << c.args.dump();
    // The cwd is checked before the CLI is looked for, also when there is none.
    codex_service::settings().candidates = std::vector<std::string>{};
  }
  EXPECT_FALSE(fs::exists(record / "probed"));
  EXPECT_FALSE(has_lock_entry("--last"));
  EXPECT_TRUE(testsupport::child_pids().empty());
  EXPECT_FALSE(registered_label("codex exec resume --last"));

  // No CLI at all: the not-found text, and again (not busy) on a retry.
  codex_service::settings().candidates = std::vector<std::string>{(t / "missing/codex").string()};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(resume_error(call("codex_resume", args(s))), kNotFound);

  // A CLI that vanishes between the probe and the start.
  auto vanishing = write_script(t / "vanish/codex", "rm -f \"$0\"\necho 'codex-cli 1.0.0'");
  codex_service::settings().candidates = std::vector<std::string>{vanishing.string()};
  EXPECT_EQ(resume_error(call("codex_resume", args(s))),
            "codex spawn (" + vanishing.string() + "): No such file or directory (os error 2)");
  EXPECT_EQ(resume_error(call("codex_resume", args(s))), kNotFound);
  EXPECT_FALSE(registered_label("codex exec resume " + s));
}

TEST_F(Fixture, PromptThatCannotBeWrittenKillsTheChild) {
  const std::string big(1 << 20, 'x');  // far beyond a pipe's buffer
  tools::codex::resume::timings().stdin_limit = 300ms;
  const std::string s = "0199a0b1-cccc-7000-8000-000000000001";
  struct Case {
    std::string turn;
    std::string error_start;
  };
  const Case cases[] = {
      {"echo $$ > '" + record.string() + "/pid'\nexec sleep 30", "codex stdin write: timed out after 300 ms"},
      {"exit 0", "codex stdin write: Broken pipe (os error 32)"},
  };
  // Warm the runtime and the child facility before counting descriptors.
  EXPECT_TRUE(call("codex_resume", args("--x")).error);
  fake("exit 0");
  (void)call("codex_resume", args(s, big));
  for (const auto& c : cases) {
    fake(c.turn);
    for (int i = 0; i < 2; ++i) {  // the retry is not busy
      testsupport::ProcWatch watch;
      EXPECT_EQ(resume_error(call("codex_resume", args(s, big))), c.error_start);
      EXPECT_TRUE(testsupport::child_pids().empty());
      EXPECT_TRUE(watch.wait_fds_back(2000ms)) << watch.fd_report();
    }
    EXPECT_FALSE(registered_label("codex exec resume " + s));
  }
}

TEST_F(Fixture, KillingATurnThatIgnoresSigtermFreesTheSession) {
  fake("trap '' TERM\n" + recording_turn(record, true));
  const std::string s = "0199a0b1-dddd-7000-8000-000000000001";
  auto d = call("codex_resume", args(s));
  ASSERT_TRUE(d.ok) << resume_error(d);
  std::string pid = (*d.result)["pid"];
  ASSERT_TRUE(eventually([&] { return tail(pid)["stdout"] != ""; }));
  EXPECT_EQ(resume_error(call("codex_resume", args(s))), "codex session \"" + s + "\"" + kBusyTail);

  auto killed = call("bash_kill", {{"pid", pid}});
  ASSERT_TRUE(killed.ok) << resume_error(killed);
  EXPECT_EQ(resume_error(call("bash_tail", {{"pid", pid}})), "invalid_args: no such process: " + pid);
  pid_t os_pid = std::stoi(slurp(record / s / "pid"));
  EXPECT_NE(testsupport::proc_state(os_pid), 0);  // still running, unregistered

  // The waiter sees the entry gone and frees the session.
  tools::DispatchDone next;
  ASSERT_TRUE(eventually([&] {
    next = call("codex_resume", args(s));
    return next.ok;
  }));
  EXPECT_NE((*next.result)["pid"], pid);
  ::kill(os_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return tail((*next.result)["pid"])["stdout"] != ""; }));
  testsupport::write_file(record / s / "go", "");
}

}  // namespace
