#include "util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace util {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Through rdbuf: a read error ends the copy instead of throwing, as an
  // istreambuf_iterator would; what a failed read leaves is not the file.
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::expected<int, int> open_regular(const std::filesystem::path& path, OpenRegular how) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.follow_link ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(how.dir_fd, path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  auto refuse = [fd](int err) {
    ::close(fd);
    return std::unexpected(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno);
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
  if (how.seen && (st.st_dev != how.seen->dev || st.st_ino != how.seen->ino)) return refuse(ESTALE);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return refuse(errno);
  return fd;
}

}  // namespace util
