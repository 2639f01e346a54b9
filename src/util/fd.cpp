#include "util/fd.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace util {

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

}  // namespace util
