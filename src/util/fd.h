// An owned file descriptor, an owned folder listing, the open and the lock
// that a signal cannot cut short, and the write that puts a whole buffer out.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace util {

// Owns one open descriptor and closes it once, on destruction or reset. A
// close is never retried: on Linux the descriptor is released even when
// close fails with EINTR, and a retry could close a number another thread has
// just been given.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the close's failure (a write-back error of the
  // file system shows here); EINTR counts as closed.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Owns one open folder listing and closes it, with its descriptor, once.
class Dir {
 public:
  Dir() = default;
  explicit Dir(DIR* d) : d_(d) {}
  Dir(Dir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) reset(std::exchange(o.d_, nullptr));
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { reset(); }

  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  // The listing's descriptor, for the *at calls relative to the folder.
  int fd() const { return ::dirfd(d_); }
  // Closes the listing held (if any) and takes `d` instead.
  void reset(DIR* d = nullptr);

 private:
  DIR* d_ = nullptr;
};

// When a wait must end (for a descriptor in non-blocking mode, a pipe or a
// device, to answer; for a file's lease holder to let go); none: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Opens `path` (a relative one from the folder `dir_fd`, or AT_FDCWD) with
// `flags` and, when they create a file, `mode`, resuming after EINTR: an open
// that waits (a FIFO, a device, a file system that blocks) ends early when a
// signal is handled meanwhile. With O_NONBLOCK, a file under a lease is
// opened once its holder lets go, as a blocking open would wait for it (see
// open_through_lease), until `lease_deadline`. The descriptor, owned, or the
// errno.
std::expected<Fd, int> open_at(int dir_fd, const char* path, int flags, mode_t mode = 0, Deadline lease_deadline = {});

// When a non-blocking open of a file may be tried again: a file server
// (Samba, an NFS server) holds a lease on each file its clients cache, and an
// open that conflicts with one asks the holder to let go, waiting for that
// without O_NONBLOCK, failing at once with EWOULDBLOCK with it. True after a
// short pause when `err` is that failure and `deadline` is not past.
bool pause_for_lease(int err, int tries, Deadline deadline);

// `open()` (an open with O_NONBLOCK: it returns the descriptor or the errno),
// tried again while a lease holder lets go of the file, until `deadline`
// (none: a minute, longer than the kernel lets a holder keep a lease it was
// asked to give up, 45 s unless set otherwise).
template <class Open>
auto open_through_lease(Open&& open, Deadline deadline = {}) {
  if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int tries = 0;; ++tries) {
    auto fd = open();
    if (fd || !pause_for_lease(fd.error(), tries, deadline)) return fd;
  }
}

// flock(fd, how), resuming after EINTR: a wait for the lock ends early when a
// signal is handled meanwhile. Nothing, or the errno (EWOULDBLOCK when
// LOCK_NB finds the lock held).
std::expected<void, int> lock_file(int fd, int how);

// Flushes what was written to the file or folder open as `fd` to the disk,
// so that it survives a power loss: fsync, or F_FULLFSYNC where the system
// has it (macOS, whose fsync stops at the drive's cache). Nothing, or the
// errno.
std::expected<void, int> flush_to_disk(int fd);

// A listing of the folder open as `fd`, which it then owns; when it cannot be
// made, `fd` is closed and the errno returned.
std::expected<Dir, int> open_dir(Fd fd);

// Reads into `buf` until it is full or the file ends, resuming after short
// reads and EINTR; from offset `at` (pread) when that is not negative, else
// from the file's position. The count read, short only at the file's end, or
// the errno of the read that failed.
std::expected<size_t, int> read_full(int fd, std::span<char> buf, off_t at = -1);

// Writes all of `bytes`, resuming after short writes and EINTR; the errno of
// the write that failed otherwise.
Result<void> write_all(int fd, std::string_view bytes);

// read_full for a pipe or a device, which may never answer: it waits for data
// only until `deadline` (for a FIFO also for its writer to come). The count
// read is short at the end of the data, or, with `timed_out` set, at the
// deadline.
std::expected<size_t, int> read_until(int fd, std::span<char> buf, Deadline deadline, bool& timed_out);

// write_all for a pipe or a device whose reader may stop reading: between
// pieces it waits for room only until `deadline`, then fails with ETIMEDOUT.
std::expected<void, int> write_until(int fd, std::string_view bytes, Deadline deadline);

}  // namespace util
