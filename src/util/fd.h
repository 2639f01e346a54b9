// An owned file descriptor, and the write that puts a whole buffer out.
#pragma once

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

// Writes all of `bytes`, resuming after short writes and EINTR; the errno of
// the write that failed otherwise.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace util
