#include "util/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace util {

namespace {

// Waits until `fd` is ready for `events` (or at its end, or failed: the next
// read or write tells); false once `deadline` has passed with it not ready.
std::expected<bool, int> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0 && ms == 0) return false;
    if (rc < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

void Dir::reset(DIR* d) {
  if (d_ && d_ != d) ::closedir(d_);
  d_ = d;
}

std::expected<Fd, int> open_at(int dir_fd, const char* path, int flags, mode_t mode, Deadline lease_deadline) {
  auto once = [&]() -> std::expected<Fd, int> {
    int fd;
    do {
      fd = ::openat(dir_fd, path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
  };
  if ((flags & O_NONBLOCK) == 0) return once();  // a blocking open waits for the lease itself
  return open_through_lease(once, lease_deadline);
}

bool pause_for_lease(int err, int tries, Deadline deadline) {
  if (err != EWOULDBLOCK) return false;
  const auto now = std::chrono::steady_clock::now();
  if (deadline && now >= *deadline) return false;
  // A holder that answers lets go within milliseconds; one that does not is
  // waited for by the kernel's lease-break time: pauses of up to 50 ms.
  auto pause = std::chrono::milliseconds(1) * (1 << std::min(tries, 6));
  pause = std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(50));
  if (deadline) pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
  std::this_thread::sleep_for(pause);
  return true;
}

std::expected<void, int> lock_file(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return {};
}

std::expected<void, int> flush_to_disk(int fd) {
#ifdef F_FULLFSYNC
  // Not every file system takes it; fsync is the next best.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  while (::fsync(fd) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return {};
}

std::expected<Dir, int> open_dir(Fd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return std::unexpected(errno);
  fd.release();
  return Dir(d);
}

std::expected<size_t, int> read_full(int fd, std::span<char> buf, off_t at) {
  size_t got = 0;
  while (got < buf.size()) {
    char* to = buf.data() + got;
    const size_t want = buf.size() - got;
    ssize_t n = at < 0 ? ::read(fd, to, want) : ::pread(fd, to, want, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(os_error(EIO));  // no progress: not worth spinning on
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<size_t, int> read_until(int fd, std::span<char> buf, Deadline deadline, bool& timed_out) {
  timed_out = false;
  size_t got = 0;
  while (got < buf.size()) {
    // Waits before it reads: a FIFO whose writer has not come yet reads as
    // ended, where the wait sees its data come (or its writer leave).
    auto ready = wait_ready(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
  }
  return got;
}

std::expected<void, int> write_until(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(EIO);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
    auto ready = wait_ready(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(ETIMEDOUT);
  }
  return {};
}

}  // namespace util
