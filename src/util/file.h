// Whole-file reads and writes shared by the agent's small setting, state and
// marker files, and the guarded open of a file that others name or may swap.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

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
// device cannot stall the caller; a file under a lease is waited for as
// open_at waits) and keeps the descriptor only when it is a
// regular file, and the very file `seen` names when that is given. Returns the
// descriptor, close-on-exec and back in blocking mode, or the failure as an
// errno: the open's own (ELOOP: a final link not followed), EISDIR for a
// folder, EINVAL for any other file that is not regular, ESTALE for another
// file than the one seen.
std::expected<Fd, int> open_regular(const std::filesystem::path& path, OpenRegular how = {});
// The checks of open_regular on a descriptor opened elsewhere with
// O_NONBLOCK (open_regular's own open, or an open beneath a folder): the
// descriptor back in blocking mode, or the errno, `fd` then closed.
std::expected<Fd, int> keep_regular(Fd fd, std::optional<FileId> seen);

// The bytes of a file opened as open_regular opens it, or the errno of the
// open, the check or a read.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path, OpenRegular how);

// Temporary files held locked (flock) by their writer from creation until
// they are renamed into place: the lock ends with the process, so one that
// nobody holds is what a killed writer left.
//
// Creates `name` in the folder `dir_fd` afresh (never through a link) with
// `mode` and locks it. In the instant between the two a sweep may take it for
// a leftover and remove it; it is then created again. The descriptor, open
// for writing, or the errno (EEXIST: the name is taken).
std::expected<Fd, int> create_locked(int dir_fd, const char* name, mode_t mode);
// Removes `name` in the folder `dir_fd` when a killed writer left it there: a
// regular file of this user's own (another user's is none of its business)
// that nobody holds locked, unlinked only while this call holds its lock and
// the name still names it. True when removed.
bool remove_left_temp(int dir_fd, const char* name);

// Writing a file whole: a reader of its name sees the old bytes or the new,
// never a part, and a writer killed half-way leaves the old file in place.
struct NewFile {
  mode_t mode = 0666;  // before the process's umask
  bool sync = false;   // flushed to disk before the rename
};
// Creates `temp` afresh (a leftover there, even a link, is removed first),
// locks it (flock) and writes `bytes`. The caller keeps `held`, and with it
// the lock, until it has renamed the file into place: a temporary file that
// nobody holds locked is one that a killed writer left behind.
Result<void> write_locked_temp(const std::filesystem::path& temp, std::string_view bytes, NewFile how, Fd& held);
// `bytes` into `path` through `temp`: write_locked_temp, then a rename over
// `path`. When a step fails the temporary file is removed again.
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                          NewFile how = {});

}  // namespace util
