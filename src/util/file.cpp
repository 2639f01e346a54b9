#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace util {

std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_or_errno(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace util
