// Whole-file reads shared by the agent's small setting and marker files, and
// the guarded open of a file that others name or may swap.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The bytes of the file at `path`, or the errno of the open or read that
// failed (EISDIR for a folder in the file's place). Never throws.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path);

// The same where the cause does not matter: nothing when the file cannot be
// opened or a read fails.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The file a status read saw: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct OpenRegular {
  bool follow_link = false;    // follow a final symbolic link
  std::optional<FileId> seen;  // the open file must be this one
  int dir_fd = AT_FDCWD;       // a relative path is taken from this folder
};

// Opens `path` read-only without blocking (a FIFO without a writer or a
// device cannot stall the caller) and keeps the descriptor only when it is a
// regular file, and the very file `seen` names when that is given. Returns the
// descriptor, close-on-exec and back in blocking mode, or the failure as an
// errno: the open's own (ELOOP: a final link not followed), EISDIR for a
// folder, EINVAL for any other file that is not regular, ESTALE for another
// file than the one seen.
std::expected<int, int> open_regular(const std::filesystem::path& path, OpenRegular how = {});
// The checks of open_regular on a descriptor opened elsewhere with
// O_NONBLOCK (open_regular's own open, or an open beneath a folder): the
// descriptor back in blocking mode, or the errno, `fd` then closed.
std::expected<int, int> keep_regular(int fd, std::optional<FileId> seen);

// The bytes of a file opened as open_regular opens it, or the errno of the
// open, the check or a read.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path, OpenRegular how);

}  // namespace util
