#include "util/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/proc_watch.h"
#include "support/run_co.h"
#include "support/support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::child::Spec;
using util::child::Stdio;

namespace {

using testsupport::run_co;

Spec sh(std::string script) { return Spec{.program = "sh", .args = {"-c", std::move(script)}}; }

struct Collected {
  std::string out, err;
  util::child::ExitStatus status;
};

asio::awaitable<Collected> collect(util::child::Child c) {
  Collected r;
  r.out = (co_await c.out.read_capped(1 << 20)).bytes;
  r.err = (co_await c.err.read_capped(1 << 20)).bytes;
  r.status = *co_await c.wait();
  co_return r;
}

Collected run_sh(std::string script) {
  auto c = util::child::spawn(sh(std::move(script)));
  EXPECT_TRUE(c.has_value());
  return run_co(collect(std::move(*c)));
}

}  // namespace

TEST(Child, OutputErrorAndExitStatus) {
  auto r = run_sh("printf 'a\\0b'; echo oops >&2; exit 3");
  EXPECT_EQ(r.out, std::string("a\0b", 3));
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.status.exit_code(), 3);
  auto k = run_sh("kill -9 $$");
  EXPECT_TRUE(k.status.signaled);
  EXPECT_EQ(k.status.value, SIGKILL);
  EXPECT_EQ(k.status.code_or_minus_one(), -1);
  EXPECT_EQ(k.status.exit_code(), std::nullopt);
}

TEST(Child, SignalsAreAtDefaultAndUnblockedInTheChild) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // With SIGPIPE ignored, `yes` would loop forever on EPIPE.
  auto r = run_sh("yes | head -1; grep -E '^Sig(Blk|Ign)' /proc/self/status");
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ::signal(SIGINT, SIG_DFL);
  // glibc keeps its two internal real-time signals (32, 33) ignored; the rest is default.
  EXPECT_EQ(r.out, "y\nSigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST(Child, NoDescriptorOfTheAgentLeaks) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r = run_sh("ls /proc/$$/fd");
  ::close(leaky);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Child, StdioRoutesEnvironmentAndFolder) {
  testsupport::TempDir dir;
  Spec s{.program = "sh",
         .args = {"-c", "pwd; env | sort; read x || echo eof"},
         .cwd = dir.path.string(),
         .env = std::vector<std::string>{"A=1", "B=two words"}};
  auto r = run_co(collect(std::move(*util::child::spawn(s))));
  auto real = std::filesystem::canonical(dir.path).string();
  EXPECT_EQ(r.out, real + "\nA=1\nB=two words\nPWD=" + real + "\neof\n");

  s.cwd = (dir / "missing").string();
  auto missing = util::child::spawn(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "No such file or directory (os error 2)");
  // A NUL would cut a text short of what the caller asked for: nothing starts.
  for (Spec bad : {Spec{.program = "sh", .args = {"-c", std::string("echo a\0; echo b", 15)}},
                   Spec{.program = std::string("sh\0x", 4)}, Spec{.program = "true", .cwd = std::string("/\0tmp", 5)},
                   Spec{.program = "true", .env = std::vector<std::string>{std::string("A=1\0B=2", 7)}}}) {
    auto refused = util::child::spawn(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().short_text(), "a program name, argument, folder or environment entry holds a NUL byte");
  }
  auto noprog = util::child::spawn(Spec{.program = "no-such-program-vornik"});
  ASSERT_FALSE(noprog);
  EXPECT_EQ(noprog.error().short_text(), "No such file or directory (os error 2)");

  // Null output: nothing to read; inherited environment by default.
  ::setenv("VORNIK_CHILD_TEST", "yes", 1);
  auto inh = util::child::run(sh("echo $VORNIK_CHILD_TEST; echo x >&2"), {.timeout = 10s});
  ASSERT_TRUE(inh);
  EXPECT_EQ(inh->out, "yes\n");
  auto nul = util::child::spawn(Spec{.program = "true", .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(nul);
  EXPECT_FALSE(nul->out.is_open());
  EXPECT_EQ(nul->wait_blocking()->exit_code(), 0);
}

TEST(Child, DroppedHandleNeverKillsAndIsReaped) {
  testsupport::ProcWatch watch;
  testsupport::TempDir dir;
  const auto done = dir / "done";
  pid_t pid;
  {
    // It marks its own normal end: a child killed on drop never writes it.
    auto c = util::child::spawn(Spec{.program = "sh",
                                     .args = {"-c", "sleep 0.3; echo done > '" + done.string() + "'"},
                                     .out = Stdio::Null,
                                     .err = Stdio::Null});
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(done) == "done\n"; }));
  EXPECT_TRUE(watch.wait_children_gone(10s));
  EXPECT_EQ(testsupport::proc_state(pid), 0);  // gone from /proc: reaped, no zombie
}

TEST(Child, SignalGoesThroughPidfdAndNeverAfterReaping) {
  auto c = util::child::spawn(Spec{.program = "sleep", .args = {"30"}, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->try_wait(), std::nullopt);
  ASSERT_TRUE(c->signal(SIGTERM));
  auto st = c->wait_blocking();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->value, SIGTERM);
  // Reaped: the id may belong to someone else now. Nothing is sent.
  EXPECT_TRUE(c->signal(SIGKILL));
  EXPECT_TRUE(c->signal_group(SIGKILL));
  EXPECT_EQ(c->status()->value, SIGTERM);
}

TEST(Child, ProcessGroupSignalReachesGrandchildren) {
  testsupport::ProcWatch watch;
  auto c = util::child::spawn(
      Spec{.program = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .err = Stdio::Null, .new_process_group = true});
  ASSERT_TRUE(c);
  std::string line;
  char ch;
  while (run_co(c->out.read_some(std::span<char>(&ch, 1))).value_or(0) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(getpgid(grandchild), c->pid());
  ASSERT_TRUE(c->signal_group(SIGKILL));
  EXPECT_TRUE(c->wait_blocking()->signaled);
  auto dead = [&] { return testsupport::proc_state(grandchild) == 0 || testsupport::proc_state(grandchild) == 'Z'; };
  EXPECT_TRUE(testsupport::wait_until(dead));  // an orphan now, left to init
}

TEST(Child, CancelledWaitLeavesTheChildRunning) {
  using namespace asio::experimental::awaitable_operators;
  auto c = util::child::spawn(Spec{.program = "sleep", .args = {"30"}, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(c);
  auto outcome = run_co([&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (c->wait() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(*c->try_wait(), std::nullopt);
  ASSERT_TRUE(c->signal(SIGKILL));
  EXPECT_TRUE(run_co(c->wait())->signaled);
}

TEST(Child, ReadCappedStopsAndClosesThePipe) {
  auto c = util::child::spawn(sh("exec yes"));
  ASSERT_TRUE(c);
  auto got = run_co(c->out.read_capped(100000));
  EXPECT_TRUE(got.capped);
  EXPECT_EQ(got.bytes.size(), 100000u);
  EXPECT_FALSE(c->out.is_open());
  // The writer meets a closed pipe and dies of SIGPIPE.
  auto st = c->wait_blocking();
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->value, SIGPIPE);
}

TEST(Child, RunBlockingWithInputAndTimeLimit) {
  std::string big(300000, 'x');
  auto r = util::child::run(Spec{.program = "cat"}, {.timeout = 10s, .input = big});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status->exit_code(), 0);
  EXPECT_EQ(r->out, big);

  auto capped = util::child::run(sh("head -c 5000 /dev/zero; exit 4"), {.timeout = 10s, .cap = 100});
  EXPECT_EQ(capped->out.size(), 100u);
  EXPECT_TRUE(capped->out_capped);
  EXPECT_FALSE(capped->err_capped);
  EXPECT_FALSE(capped->read_error);
  EXPECT_EQ(capped->status->exit_code(), 4);
  auto exact = util::child::run(sh("head -c 100 /dev/zero >&2"), {.timeout = 10s, .cap = 100});
  EXPECT_EQ(exact->err.size(), 100u);
  EXPECT_FALSE(exact->err_capped);

  testsupport::ProcWatch watch;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = util::child::run(
      Spec{.program = "sh", .args = {"-c", "echo started; sleep 30"}, .new_process_group = true}, {.timeout = 300ms});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out());
  EXPECT_EQ(slow->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "waited for the child's 30 s sleep";
  EXPECT_TRUE(watch.wait_children_gone(10s));
}

TEST(Child, RunAsync) {
  auto r = run_co(util::child::run_async(Spec{.program = "sh", .args = {"-c", "cat; echo e >&2; exit 2"}},
                                         {.timeout = 10s, .input = std::string("in\n")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "in\n");
  EXPECT_EQ(r->err, "e\n");
  EXPECT_EQ(r->status->exit_code(), 2);
  auto capped = run_co(
      util::child::run_async(sh("head -c 5000 /dev/zero >&2; head -c 10 /dev/zero"), {.timeout = 10s, .cap = 10}));
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->err_capped);
  EXPECT_FALSE(capped->out_capped);
  EXPECT_EQ(capped->out.size(), 10u);
  EXPECT_FALSE(capped->read_error);
  testsupport::ProcWatch watch;
  auto t = run_co(util::child::run_async(sh("echo a; exec sleep 30"), {.timeout = 200ms}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->timed_out());
  EXPECT_EQ(t->out, "a\n");
  EXPECT_TRUE(watch.wait_children_gone(10s));
}

// Many children started and dropped in every way: afterwards no zombie and the
// descriptor count back where it was.
TEST(Child, NoZombiesNoDescriptorLeaks) {
  (void)util::child::run(sh("true"), {.timeout = 10s});  // warm the runtime up
  testsupport::ProcWatch watch;
  for (int i = 0; i < 20; ++i) {
    auto a = util::child::spawn(sh("echo x; echo y >&2"));
    auto b = util::child::spawn(Spec{.program = "cat", .in = Stdio::Pipe});
    run_co(collect(std::move(*a)));
    b->in.close();
    // b dropped unwaited: reaped in the background.
  }
  {
    auto never_waited = util::child::spawn(Spec{.program = "sleep", .args = {"0.2"}});
    never_waited->out.close();
  }
  EXPECT_TRUE(watch.wait_children_gone(10s));
  EXPECT_TRUE(watch.wait_fds_back(10s)) << watch.fd_report();
}
