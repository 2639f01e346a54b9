#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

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
