#include "util/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

namespace {

// Reads `fd` to its end and closes it.
std::expected<std::string, int> read_to_end(Fd fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = read_full(fd.get(), buf);
    if (!n) return std::unexpected(n.error());
    data.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  return data;
}

// Whether `name` in the folder `dir_fd` still names the file open as `fd`.
bool still_named(int dir_fd, const char* name, int fd) {
  struct stat open_st {};
  struct stat named {};
  return ::fstat(fd, &open_st) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino;
}

}  // namespace

std::expected<Fd, int> create_locked(int dir_fd, const char* name, mode_t mode) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto fd = open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!fd) return fd;
    if (auto locked = lock_file(fd->get(), LOCK_EX); !locked) return std::unexpected(locked.error());
    if (still_named(dir_fd, name, fd->get())) return fd;
    // Removed as a leftover before the lock was taken (the create goes again),
    // or the name taken since (the create fails with EEXIST).
  }
  return std::unexpected(EEXIST);
}

bool remove_left_temp(int dir_fd, const char* name) {
  // A leftover under somebody's lease is open elsewhere: not waited for.
  auto f = open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, std::chrono::steady_clock::now());
  struct stat st {};
  if (!f || ::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (!lock_file(f->get(), LOCK_EX | LOCK_NB)) return false;  // its writer is at work
  return still_named(dir_fd, name, f->get()) && ::unlinkat(dir_fd, name, 0) == 0;
}

std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return read_to_end(std::move(fd));
}

std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path, OpenRegular how) {
  auto fd = open_regular(path, how);
  if (!fd) return std::unexpected(fd.error());
  return read_to_end(std::move(*fd));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_or_errno(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<Fd, int> open_regular(const std::filesystem::path& path, OpenRegular how) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.follow_link ? 0 : O_NOFOLLOW);
  auto fd = open_at(how.dir_fd, path.c_str(), flags);
  if (!fd) return fd;
  return keep_regular(std::move(*fd), how.seen);
}

std::expected<Fd, int> keep_regular(Fd fd, std::optional<FileId> seen) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (seen && (st.st_dev != seen->dev || st.st_ino != seen->ino)) return std::unexpected(ESTALE);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

Result<void> write_locked_temp(const std::filesystem::path& temp, std::string_view bytes, NewFile how, Fd& held) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  auto made = create_locked(AT_FDCWD, temp.c_str(), how.mode);
  if (!made) return std::unexpected(os_error(made.error()));
  held = std::move(*made);
  if (auto w = write_all(held.get(), bytes); !w) return w;
  if (how.sync)
    if (auto synced = flush_to_disk(held.get()); !synced) return std::unexpected(os_error(synced.error()));
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                          NewFile how) {
  Fd held;  // locked until the rename is done
  auto done = write_locked_temp(temp, bytes, how, held);
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = std::unexpected(os_error(errno));
  if (!done && held) ::unlink(temp.c_str());
  return done;
}

}  // namespace util
