#include "tools/handlers/proc_registry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/proc_watch.h"
#include "support/run_co.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

namespace asio = boost::asio;
namespace reg = tools::handlers;
using namespace std::chrono_literals;
using tools::json;

namespace {

using testsupport::run_co;

std::string start(const std::string& script, size_t cap = 0) {
  auto c = util::child::spawn(util::child::Spec{.program = "sh", .args = {"-c", script}});
  EXPECT_TRUE(c);
  return run_co(reg::register_child(std::move(*c), "label " + script, cap));
}

tools::ToolResult call(tools::Handler h, json args) { return run_co(h(std::move(args), tools::ToolContext{})); }
json tail(const std::string& id, json lines = nullptr) {
  json a = {{"pid", id}};
  if (!lines.is_null()) a["lines"] = lines;
  auto r = call(&reg::bash_tail, a);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : json();
}
std::string error_of(const tools::ToolResult& r) { return r ? "" : r.error().debug(); }

// Waits until the registry sees the exit (through is_pid_running) and both
// pumps have seen the end of their streams.
void wait_exit(const std::string& id) {
  testsupport::wait_until([&] { return !run_co(reg::is_pid_running(id)); });
  auto p = *run_co(reg::lookup(id));
  testsupport::wait_until([&] { return p->out->ended() && p->err->ended(); });
}
pid_t os_pid(const std::string& id) { return (*run_co(reg::lookup(id)))->child.pid(); }
json listed(const std::string& id) {
  auto l = call(&reg::bash_list, nullptr);
  for (auto& row : (*l)["processes"])
    if (row["pid"] == id) return row;
  return nullptr;
}

}  // namespace

TEST(ProcRegistry, TailLinesTable) {
  struct Case {
    std::string bytes;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\r\nb\nc", 2, "b\nc"},
      {"a\r\nb\nc", 0, "a\r\nb\nc"},
      {"a\r\nb\nc", 5, "a\nb\nc"},
      {"x\ny\n", 1, "y"},
      {"x\n\ny\n", 2, "\ny"},
      {"", 3, ""},
      {"\xff"
       "a\n",
       1,
       "\xef\xbf\xbd"
       "a"},
      {"a\rb\n", 1, "a\rb"},
  };
  for (auto& c : cases) EXPECT_EQ(reg::tail_lines(c.bytes, c.n), c.want) << c.bytes << " / " << c.n;
}

TEST(ProcRegistry, IdsAreHexNanosecondsAndStrictlyIncreasing) {
  auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string prev = reg::next_pid();
  ASSERT_EQ(prev[0], 'p');
  EXPECT_EQ(prev.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(prev[1], '0');
  auto v = std::stoull(prev.substr(1), nullptr, 16);
  EXPECT_LT(static_cast<int64_t>(v) - now_ns.count(), int64_t{60'000'000'000});
  EXPECT_GE(static_cast<int64_t>(v), now_ns.count());
  // Many ids in a row (and from several threads): all different, each larger.
  std::vector<std::thread> ts;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) got[t].push_back(std::stoull(reg::next_pid().substr(1), nullptr, 16));
    });
  for (auto& t : ts) t.join();
  std::vector<uint64_t> all;
  for (auto& g : got) {
    for (size_t i = 1; i < g.size(); ++i) ASSERT_LT(g[i - 1], g[i]);
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ProcRegistry, OutputBufferKeepsNewestBytes) {
  reg::OutputBuffer b(8);
  b.append("abc");
  b.append("defgh");
  EXPECT_EQ(b.copy(), "abcdefgh");
  b.append("ij");
  EXPECT_EQ(b.copy(), "cdefghij");
  b.append("0123456789");
  EXPECT_EQ(b.copy(), "23456789");
  b.append("x");
  EXPECT_EQ(b.copy(), "3456789x");
}

TEST(ProcRegistry, TailShowsOutputAndExit) {
  auto id = start("printf 'a\\r\\nb\\nc'; printf 'e1\\n' >&2; exit 7");
  wait_exit(id);
  auto t = tail(id, 2);
  EXPECT_EQ(t["stdout"], "b\nc");
  EXPECT_EQ(t["stderr"], "e1");
  EXPECT_EQ(t["running"], false);
  EXPECT_EQ(t["exit_code"], 7);
  EXPECT_EQ(t["cmd"], "label printf 'a\\r\\nb\\nc'; printf 'e1\\n' >&2; exit 7");
  EXPECT_EQ(t["pid"], id);
  EXPECT_EQ(tail(id, 0)["stdout"], "a\r\nb\nc");
  EXPECT_TRUE(t["runtime_ms"].is_number_integer());
  // A "lines" that is not a non-negative integer counts as absent (200).
  auto many = start("seq 1 250");
  wait_exit(many);
  for (json bad : {json(5.0), json(-1), json("3")}) {
    auto s = tail(many, bad)["stdout"].get<std::string>();
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 199) << bad;
    EXPECT_EQ(s.substr(0, 3), "51\n");
  }
  auto k = start("kill -9 $$");
  wait_exit(k);
  EXPECT_EQ(tail(k)["exit_code"], -1);
  EXPECT_EQ(listed(k)["exit_code"], -1);
}

TEST(ProcRegistry, InvalidUtf8LinesAreKeptAndLaterOutputToo) {
  auto id = start("printf 'ok\\n\\377\\376bad\\n'; head -c 300000 /dev/zero | tr '\\0' 'x'; printf '\\nafter\\n'");
  wait_exit(id);
  auto t = tail(id, 3);
  EXPECT_EQ(t["exit_code"], 0);  // never blocked on a pipe nobody reads
  auto s = t["stdout"].get<std::string>();
  EXPECT_EQ(s.substr(s.size() - 6), "\nafter");
  auto first = start("printf 'ok\\n\\377\\376bad\\nafter\\n'");
  wait_exit(first);
  EXPECT_EQ(tail(first, 0)["stdout"],
            "ok\n\xef\xbf\xbd\xef\xbf\xbd"
            "bad\nafter\n");
}

TEST(ProcRegistry, CapsAreClampedAndKeepTheLastBytes) {
  auto small = start("true", 1000);
  auto huge = start("true", 100'000'000);
  auto mid = start("true", 1'048'576);
  EXPECT_EQ((*run_co(reg::lookup(small)))->out->cap(), 65536u);
  EXPECT_EQ((*run_co(reg::lookup(huge)))->err->cap(), 16777216u);
  EXPECT_EQ((*run_co(reg::lookup(mid)))->out->cap(), 1048576u);
  // 70,000 bytes in lines of 10: the oldest kept line starts mid-way.
  auto id = start("i=0; while [ $i -lt 7000 ]; do echo 123456789; i=$((i+1)); done; printf '\\303'");
  wait_exit(id);
  auto s = tail(id, 0)["stdout"].get<std::string>();
  // 65,536 bytes: the broken last character shows as U+FFFD (3 bytes for 1).
  EXPECT_EQ(s.size(), 65536u + 2);
  EXPECT_EQ(s.substr(0, 4), "6789");
}

TEST(ProcRegistry, ListPollsNothingTailAndIsRunningRecord) {
  auto id = start("exit 4");
  // The process has ended (and been reaped in the background) before the list.
  pid_t pid = os_pid(id);
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::proc_state(pid) == 0; }));
  auto row = listed(id);
  EXPECT_EQ(row["running"], true);
  EXPECT_EQ(row["exit_code"], nullptr);
  EXPECT_EQ(row["cmd"], "label exit 4");
  EXPECT_EQ(tail(id)["exit_code"], 4);
  EXPECT_EQ(listed(id)["running"], false);

  auto id2 = start("sleep 0.2");
  EXPECT_TRUE(run_co(reg::is_pid_running(id2)));
  wait_exit(id2);
  EXPECT_FALSE(run_co(reg::is_pid_running(id2)));
  EXPECT_EQ(listed(id2)["exit_code"], 0);
  EXPECT_FALSE(run_co(reg::is_pid_running("p0")));
}

TEST(ProcRegistry, KillForceAndPlain) {
  auto id = start("sleep 30");
  pid_t pid = os_pid(id);
  auto k = call(&reg::bash_kill, {{"pid", id}, {"force", true}});
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, json({{"force", true}, {"killed", true}, {"pid", id}}));
  EXPECT_EQ(testsupport::proc_state(pid), 0);  // killed and reaped before the answer
  EXPECT_EQ(error_of(call(&reg::bash_tail, {{"pid", id}})),
            "Refused { kind: InvalidArgs, message: \"no such process: " + id + "\" }");

  auto plain = start("sleep 30");
  pid_t ppid = os_pid(plain);
  auto k2 = call(&reg::bash_kill, {{"pid", plain}, {"force", "yes"}});
  EXPECT_EQ((*k2)["force"], false);
  // SIGTERM ends it, the reaper collects it.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::proc_state(ppid) == 0; }));

  // A child ignoring SIGTERM keeps running without an entry.
  // It counts into a file, so its survival shows as progress after the kill.
  testsupport::TempDir tick_dir;
  const std::string ticks = (tick_dir / "ticks").string();
  auto stubborn =
      start("trap '' TERM; echo ready; i=0; while :; do i=$((i+1)); echo $i > '" + ticks + "'; sleep 0.05; done");
  ASSERT_TRUE(testsupport::wait_until([&] { return tail(stubborn)["stdout"] == "ready"; }));
  pid_t spid = os_pid(stubborn);
  auto count = [&] {
    std::string t = testsupport::read_file(ticks);
    return t.empty() || t.back() != '\n' ? 0 : std::stoi(t);
  };
  ASSERT_TRUE(call(&reg::bash_kill, {{"pid", stubborn}}));
  const int at_kill = count();
  EXPECT_TRUE(testsupport::wait_until([&] { return count() > at_kill + 1; }));
  EXPECT_NE(testsupport::proc_state(spid), 0);
  EXPECT_NE(testsupport::proc_state(spid), 'Z');
  EXPECT_FALSE(call(&reg::bash_tail, {{"pid", stubborn}}));
  ::kill(spid, SIGKILL);  // still unreaped (the background reaper holds it), so the id is safe

  // An exit already recorded: nothing is sent, the entry still goes.
  auto done = start("true");
  wait_exit(done);
  EXPECT_TRUE(call(&reg::bash_kill, {{"pid", done}, {"force", true}}));
  EXPECT_EQ(listed(done), nullptr);

  EXPECT_EQ(error_of(call(&reg::bash_kill, {{"pid", "p123"}})),
            "Refused { kind: InvalidArgs, message: \"no such process: p123\" }");
  EXPECT_EQ(error_of(call(&reg::bash_kill, {{"pid", 5}})),
            "Refused { kind: InvalidArgs, message: \"missing required arg \\\"pid\\\"\" }");
  EXPECT_EQ(error_of(call(&reg::bash_tail, json::array())),
            "Refused { kind: InvalidArgs, message: \"missing required arg \\\"pid\\\"\" }");
}

// Last: everything this suite started has ended and been reaped.
TEST(ProcRegistry, ZHygiene) {
  auto warm = start("true");  // the runtime's own descriptors come first
  wait_exit(warm);
  ASSERT_TRUE(call(&reg::bash_kill, {{"pid", warm}}));
  testsupport::ProcWatch watch;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(start("echo x"));
  for (auto& id : ids) {
    wait_exit(id);
    ASSERT_TRUE(call(&reg::bash_kill, {{"pid", id}}));
  }
  EXPECT_TRUE(watch.wait_children_gone(testsupport::kWaitLimit));
  EXPECT_TRUE(watch.wait_fds_back(testsupport::kWaitLimit)) << watch.fd_report();
}

TEST(ProcRegistry, BashPersistentStartsAndRegisters) {
  auto dispatch = [](json args, std::string mode, std::optional<std::string> root) {
    asio::io_context io;
    auto fut =
        asio::co_spawn(io, tools::dispatch("bash_persistent", std::move(args), mode, root, 30000), asio::use_future);
    io.run();
    return fut.get();
  };
  testsupport::TempDir dir;
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto d = dispatch({{"cmd", "echo one; sleep 0.1; printf 'two\\nthr'"}, {"_builtin", true}}, "sandboxed",
                    dir.path.string());
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  ASSERT_TRUE(done.ok) << done.error.value_or("");
  auto r = *done.result;
  EXPECT_EQ(r["cmd"], "echo one; sleep 0.1; printf 'two\\nthr'");
  EXPECT_EQ(r["cwd"], dir.path.string());
  EXPECT_GE(r["started_at_unix_ms"].get<int64_t>(), before);
  auto id = r["pid"].get<std::string>();
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  wait_exit(id);
  auto t = tail(id, 0);
  EXPECT_EQ(t["stdout"], "one\ntwo\nthr");  // the unfinished last line shows once the stream ended
  EXPECT_EQ(t["cmd"], r["cmd"]);
  EXPECT_EQ(t["exit_code"], 0);
  EXPECT_TRUE(call(&reg::bash_kill, {{"pid", id}}));

  auto refused = dispatch({{"cmd", "true"}}, "sandboxed", dir.path.string());
  EXPECT_EQ(std::get<tools::Dispatched::NeedsGrant>(refused.v).suggested_grant, "shell_full");
  auto nodir = dispatch({{"cmd", "true"}, {"cwd", "missing"}}, "yolo", dir.path.string());
  EXPECT_EQ(std::get<tools::Dispatched::Done>(nodir.v).error,
            "bash_persistent spawn: No such file or directory (os error 2)");
}
