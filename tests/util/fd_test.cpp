#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/support.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_end = p[0];
    write_end = p[1];
  }
};

void on_signal_ignored(int) {}

// The system call that thread `tid` of this process waits in, or -1 while it runs.
long waiting_in(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return f >> nr ? nr : -1;
}

// Runs `wait`, a call that blocks in the system call `nr` until `release`, on
// a thread of its own and signals that thread 50 times through a handler
// without SA_RESTART, each time once it waits in that call (again); then
// releases it. How many signals found it waiting, and whether `wait` succeeded.
std::pair<int, bool> through_signals(long nr, const std::function<bool()>& wait, const std::function<void()>& release) {
  struct sigaction act {
  }, old{};
  act.sa_handler = on_signal_ignored;
  sigemptyset(&act.sa_mask);
  EXPECT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  bool ok = false;
  pthread_t waiter{};
  std::thread t([&] {
    waiter = pthread_self();
    tid = ::gettid();
    ok = wait();
    done = true;
  });
  int sent = 0;
  while (sent < 50 && testsupport::wait_until([&] { return done || (tid && waiting_in(tid) == nr); }) && !done) {
    pthread_kill(waiter, SIGUSR1);
    ++sent;
  }
  release();
  t.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  return {sent, ok};
}

}  // namespace

TEST(Fd, OwnsOneDescriptorAndClosesItOnce) {
  Pipe p;
  int r = p.read_end, w = p.write_end;
  {
    util::Fd a(r);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.get(), r);
    util::Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), r);
    EXPECT_TRUE(is_open(r)) << "a move hands the descriptor over, never closes it";
    util::Fd c(w);
    c = std::move(b);  // closes the write end it held, takes the read end
    EXPECT_FALSE(is_open(w));
    EXPECT_TRUE(is_open(r));
    int kept = c.release();
    EXPECT_EQ(kept, r);
    EXPECT_FALSE(c);
  }
  EXPECT_TRUE(is_open(r)) << "a released descriptor is the caller's";
  {
    util::Fd d(r);
    d.reset();
    EXPECT_FALSE(is_open(r));
    EXPECT_FALSE(d);
  }

  Pipe q;
  util::Fd e(q.read_end);
  ASSERT_TRUE(e.close());
  EXPECT_FALSE(is_open(q.read_end));
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.close()) << "closing an empty owner is nothing to report";
  { util::Fd f(q.write_end); }
  EXPECT_FALSE(is_open(q.write_end));
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndInterruptions) {
  // A handler without SA_RESTART: a blocked write returns early (short, or EINTR).
  struct sigaction act {
  }, old{};
  act.sa_handler = on_signal_ignored;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);

  Pipe p;
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::atomic<bool> done{false};
  util::Result<void> result;
  pthread_t writer_thread{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    writer_thread = pthread_self();
    started = true;
    result = util::write_all(p.write_end, data);
    ::close(p.write_end);  // a failed writer ends the reader's loop
    done = true;
  });
  while (!started) std::this_thread::yield();

  std::string got;
  char buf[4096];
  int signals = 0;
  // The pipe holds far less than the data, so the writer blocks again and
  // again while it is signalled between small reads.
  while (got.size() < data.size()) {
    if (!done && signals < 2000) {
      pthread_kill(writer_thread, SIGUSR1);
      ++signals;
    }
    ssize_t n = ::read(p.read_end, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the writer gave up and closed its end
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(signals, 100);
  ASSERT_TRUE(result) << result.error().long_text();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost or repeated";
  ::close(p.read_end);

  // A failure comes back as the system's text, not as a throw.
  Pipe gone;
  ::close(gone.read_end);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto bad = util::write_all(gone.write_end, "x");
  ::signal(SIGPIPE, old_pipe);
  ::close(gone.write_end);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), util::os_error_text(EPIPE));
  auto closed = util::write_all(-1, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().short_text(), util::os_error_text(EBADF));
  EXPECT_TRUE(util::write_all(-1, "")) << "nothing to write is no write at all";
}

// An open that waits (here a FIFO's, for a writer) and a lock that waits for
// its holder both go on through signals: without the retry, the first
// handled signal would end them with EINTR.
TEST(OpenAndLock, WaitThroughSignalsAndReportTheirOwnFailures) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = (dir / "file").string();
  testsupport::touch(file);

  util::Fd reader, writer, holder, waiter;
  // The writer's end is held until the reader is done: the reader's open may
  // be between two tries (in its signal handler, or not yet begun on a busy
  // machine) when the writer comes.
  auto opened = through_signals(
      SYS_openat,
      [&] {
        auto fd = util::open_at(AT_FDCWD, fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd) reader = std::move(*fd);
        return fd.has_value();
      },
      [&] { writer = util::Fd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC)); });
  EXPECT_EQ(opened.first, 50) << "the open returned while it was signalled";
  EXPECT_TRUE(opened.second);
  EXPECT_TRUE(reader);
  EXPECT_TRUE(writer);

  holder = util::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  waiter = util::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder && waiter);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto busy = util::lock_file(waiter.get(), LOCK_EX | LOCK_NB);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), EWOULDBLOCK);
  auto locked = through_signals(
      SYS_flock, [&] { return util::lock_file(waiter.get(), LOCK_EX).has_value(); }, [&] { holder.reset(); });
  EXPECT_EQ(locked.first, 50) << "the lock was given up while it was signalled";
  EXPECT_TRUE(locked.second);

  // Relative to a folder, and a failure as the open's own errno.
  util::Fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto named = util::open_at(folder.get(), "file", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(named);
  char byte = 0;
  EXPECT_EQ(::read(named->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  auto missing = util::open_at(folder.get(), "missing", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto made = util::open_at(folder.get(), "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
