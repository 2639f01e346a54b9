#include "tools/handlers/files.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "tools/handlers/pool.h"
#include "util/attributes.h"
#include "util/base64.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tools::handlers {
namespace fs = std::filesystem;
namespace {

constexpr size_t kTextLimit = 1'000'000;
constexpr size_t kBytesLimit = 5'000'000;
constexpr size_t kPreviewLimit = 500;
constexpr std::string_view kFileTruncatedMarker = "\n[…truncated, file is larger than 1MB]";

// What stops a read or a write: a system error text, or what the call's time
// limit cut short (a pipe or a device that took or gave nothing more, a lease
// holder that did not let go of the file).
struct Failure {
  std::string text;
  bool timed_out = false;
  Failure(std::string t, bool late = false) : text(std::move(t)), timed_out(late) {}
  static Failure of(int err) { return Failure(util::os_error_text(err), err == EWOULDBLOCK || err == ETIMEDOUT); }
};

bool flag(const json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The first piece read of a file whose size is not known beforehand.
constexpr size_t kFirstPiece = 4096;

// What a read of the file `st` describes expects: a regular file's size and
// one byte more (the end shows in the same piece), else a first piece.
size_t expected_read(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return kFirstPiece;
  return static_cast<size_t>(st.st_size) + 1;
}

// An open file whose content a call reads or writes. A regular file answers
// and ends; anything else (a pipe, a device) may never answer or never end,
// so it is used without blocking, waited for only until the call's time
// limit, and never read past what the result can carry.
struct Content {
  util::Fd fd;
  struct stat st {};
  bool stream = false;
  util::Deadline deadline;
};

// How a read of a piece stopped.
enum class Stop {
  end,      // the file ended
  full,     // the piece is full: more may follow
  stalled,  // a pipe or device gave nothing more before the time limit
};

// Appends up to `max` bytes, or the errno of the read that failed. The buffer
// grows with what arrives: first to `expect` bytes, then doubling, so a small
// file costs what it holds, not the most a result may carry.
std::expected<Stop, int> read_some(const Content& c, std::string& out, size_t max, size_t expect = kFirstPiece) {
  const size_t start = out.size();
  size_t got = 0;
  size_t room = std::min(max, std::max<size_t>(expect, 1));
  Stop stop = Stop::full;
  while (got < max) {
    if (got == room) room = std::min(max, room * 2);
    out.resize(start + room);
    const std::span piece(out.data() + start + got, room - got);
    bool timed_out = false;
    auto n = c.stream ? util::read_until(c.fd.get(), piece, c.deadline, timed_out) : util::read_full(c.fd.get(), piece);
    if (!n) {
      out.resize(start + got);
      return std::unexpected(n.error());
    }
    got += *n;
    if (timed_out) {
      stop = Stop::stalled;
      break;
    }
    if (got < room) {
      stop = Stop::end;
      break;
    }
  }
  out.resize(start + got);
  return stop;
}

// A resolved path and how the call may open it: sandboxed beneath the root
// without following links, so a file swapped for a link since the check fails.
struct Target {
  fs::path path;
  std::optional<std::string> root;
  bool elevated = false;
  // How long a pipe or a device, or a file server's lease on the file, may
  // keep the call: the call's limit, counted from when its file work starts.
  util::Deadline deadline;

  // Opens without ever waiting in the open: a FIFO with nobody at its other
  // end opens at once for reading (its read waits for a writer until the
  // deadline) and fails at once for writing (ENXIO). A file under a lease is
  // opened once its holder has let go, as a blocking open would wait for it;
  // EWOULDBLOCK when that has not come by the deadline.
  std::expected<util::Fd, int> open(int flags, mode_t mode = 0) const {
    return sandbox::open_jailed(path, root, elevated, flags | O_NONBLOCK, mode, deadline);
  }

  // Opens the file for its content: a regular file or a folder back in
  // blocking mode, anything else left a stream.
  std::expected<Content, Failure> open_content(int flags, mode_t mode = 0) const {
    auto fd = open(flags, mode);
    if (!fd) return std::unexpected(Failure::of(fd.error()));
    Content c{std::move(*fd)};
    if (::fstat(c.fd.get(), &c.st) != 0) return std::unexpected(Failure::of(errno));
    c.stream = !S_ISREG(c.st.st_mode) && !S_ISDIR(c.st.st_mode);
    if (c.stream) {
      c.deadline = deadline;
    } else {
      const int fl = ::fcntl(c.fd.get(), F_GETFL);
      if (fl < 0 || ::fcntl(c.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(Failure::of(errno));
    }
    return c;
  }
};

Target target_of(const fs::path& resolved, const ToolContext& ctx) {
  return {resolved, ctx.workspace_root, ctx.elevated, util::deadline_after(ctx.timeout)};
}

struct FileRead {
  std::string data;  // the whole file, or its first kTextLimit bytes for a large text read
  uint64_t size = 0;
  std::optional<std::string_view> mime;
  bool more = false;  // a pipe or a device stopped at the time limit: more may come
};

// Reads as much of the file as the result needs: everything for the bytes
// channel, the first megabyte and the length otherwise. A pipe or a device is
// read no further than the result can carry: its length is what was read.
std::expected<FileRead, Failure> read_for_result(const Target& target, bool with_bytes) {
  auto opened = target.open_content(O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Content& c = *opened;
  const bool regular = S_ISREG(c.st.st_mode);
  const uint64_t regular_size = regular ? static_cast<uint64_t>(c.st.st_size) : 0;
  const size_t expect = expected_read(c.st);
  FileRead r;
  auto stop = read_some(c, r.data, kTextLimit, expect);
  if (!stop) return std::unexpected(Failure::of(stop.error()));
  r.mime = sniff_image_mime(r.data);
  if (*stop != Stop::full) {
    r.size = r.data.size();
    r.more = *stop == Stop::stalled;
    return r;
  }
  if (r.mime || with_bytes) {
    if (regular_size > kBytesLimit) {
      r.size = regular_size;
      return r;  // over the bytes channel: the caller refuses it
    }
    // Up to one byte past the limit tells an over-long file apart.
    const size_t rest = expect > r.data.size() ? expect - r.data.size() : kFirstPiece;
    stop = read_some(c, r.data, kBytesLimit + 1 - r.data.size(), rest);
  } else {
    // A text read needs only the length beyond the first megabyte: a
    // regular file's size tells it, and one byte more tells it is longer.
    std::string probe;
    stop = read_some(c, probe, 1);
    r.data += probe;
  }
  if (!stop) return std::unexpected(Failure::of(stop.error()));
  r.size = r.data.size();
  r.more = *stop == Stop::stalled;
  if (*stop == Stop::full) r.size = std::max(r.size, regular_size);
  return r;
}

// The whole of a regular file, for an edit. Only a regular file is edited: a
// pipe or a device has no whole content to read (/dev/zero never ends) nor to
// write back.
std::expected<std::string, Failure> read_whole(const Target& target) {
  auto opened = target.open_content(O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Content& c = *opened;
  if (c.stream) return std::unexpected(Failure::of(EINVAL));
  std::string data;
  auto stop = read_some(c, data, data.max_size(), expected_read(c.st));
  if (!stop) return std::unexpected(Failure::of(stop.error()));
  return data;
}

// Creates or replaces the file's whole content, in place: where the file
// cannot be replaced by a new one (see replace_whole).
std::expected<void, Failure> write_in_place(const Target& target, std::string_view data) {
  auto opened = target.open_content(O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Content& c = *opened;
  if (c.stream) {
    auto w = util::write_until(c.fd.get(), data, c.deadline);
    if (!w) return std::unexpected(Failure::of(w.error()));
  } else if (auto w = util::write_all(c.fd.get(), data); !w) {
    return std::unexpected(w.error().short_text());
  }
  if (auto closed = c.fd.close(); !closed) return std::unexpected(closed.error().short_text());
  return {};
}

// The longest start of `text` of at most `max` bytes that does not end inside
// a UTF-8 character.
std::string_view cut_on_char(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// A write's temporary file beside its target, named ".<name>.vornik-<slot>.tmp"
// (the name cut to leave the whole within a file name's 255 bytes). The slots
// of one name are few and fixed, so the next write of a file finds what a
// killed write of it left behind.
constexpr int kTempSlots = 64;
constexpr size_t kTempNameBytes = 200;

std::string temp_name(std::string_view name, int slot) {
  return "." + std::string(cut_on_char(name, kTempNameBytes)) + ".vornik-" + std::to_string(slot) + ".tmp";
}

struct Temp {
  util::Fd fd;
  std::string name;
};

// Creates the temporary for `name` in `dir`, locked, in the first free slot;
// a slot that a killed write left is cleared and taken. The errno otherwise.
std::expected<Temp, int> create_temp(int dir, std::string_view name, mode_t mode) {
  for (int slot = 0; slot < kTempSlots; ++slot) {
    std::string temp = temp_name(name, slot);
    auto fd = util::create_locked(dir, temp.c_str(), mode);
    if (!fd && fd.error() == EEXIST && util::remove_left_temp(dir, temp.c_str()))
      fd = util::create_locked(dir, temp.c_str(), mode);
    if (fd) return Temp{std::move(*fd), std::move(temp)};
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(EEXIST);
}

// Whether this process keeps a file's set-user-ID and set-group-ID bits when
// it writes the file: with CAP_FSETID (root, as a rule). The kernel clears
// them on a write by anyone else.
bool keeps_set_id_bits() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return ::geteuid() == 0;
  return (caps[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
}

// The mode a write in place by this process would leave on the file `st`:
// without CAP_FSETID the kernel clears set-user-ID, and set-group-ID where it
// lets a program run with the group (group execute set).
mode_t mode_after_write(const struct stat& st) {
  mode_t mode = st.st_mode & 07777;
  if ((mode & (S_ISUID | S_ISGID)) == 0 || keeps_set_id_bits()) return mode;
  mode &= ~S_ISUID;
  if (mode & S_IXGRP) mode &= ~S_ISGID;
  return mode;
}

// Whether a write in place may still do what writing the temporary could
// not: a disk or quota too full for a second copy of a file the new content
// is no longer than, which a write in place overwrites within its own room.
bool room_in_place(int err, bool exists, const struct stat& st, std::string_view data) {
  return (err == ENOSPC || err == EDQUOT) && exists && data.size() <= static_cast<uint64_t>(st.st_size);
}

// Replaces the file by a new one: a temporary written beside it and renamed
// over its name, so that a process ended at any moment leaves the old content
// or the new one. Only where the new file carries all the old one had and
// nothing more, so that nobody may read or write it who could not before:
// - one name (another hard link would keep the old content);
// - this user's own file, or any file for root, whose owner and group the new
//   file can take (a write in place keeps another user's file theirs);
// - its inode flags and extended attributes, its access control list among
//   them, given to the new file and read back alike;
// - the mode a write in place would leave.
// A new name gets the default mode under the file-creation mask, as a write
// in place would create it. Done (true), or false where the file is to be
// written in place: anything above that does not hold, a folder that cannot
// be opened or lets no name be made or replaced in it (a sticky one, a file
// system without renames), a temporary that cannot be made (every name
// taken), or what stands at the name is not a regular file (a device, a pipe;
// a folder or a link fail there as they always did). The write to the
// temporary failing is the write's failure: the file stays as it was.
std::expected<bool, Failure> replace_by_rename(const Target& target, std::string_view data) {
  fs::path path = target.path;
  if (target.elevated || !target.root) {
    // A link at the name is followed, as an open follows it: the file it
    // leads to is replaced, never the link. (A sandboxed path comes resolved.)
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) path = real;
  }
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto opened = sandbox::open_jailed(parent, target.root, target.elevated, O_PATH | O_DIRECTORY);
  if (!opened) return false;
  const util::Fd dir = std::move(*opened);

  struct stat st {};
  const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) return false;
  // The file replaced, open for writing: the write takes the file's own
  // permission, as one in place does (the folder's alone would let a
  // read-only file be replaced), and a file server's lease on it is given up
  // first, its holder's cached writes with it.
  util::Fd old;
  if (exists) {
    auto check =
        util::open_at(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, target.deadline);
    if (!check) return false;  // the write in place says why
    old = std::move(*check);
    if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return false;
  }

  auto temp = create_temp(dir.get(), name, exists ? 0600 : 0666);
  if (!temp) return false;
  const int fd = temp->fd.get();
  auto drop = [&](std::expected<bool, Failure> outcome) {
    ::unlinkat(dir.get(), temp->name.c_str(), 0);
    return outcome;
  };
  if (exists && !util::carry_inode_flags(old.get(), fd)) return drop(false);
  auto written = util::write_until(fd, data, std::nullopt);
  if (written) written = util::flush_to_disk(fd);
  if (!written) {
    if (room_in_place(written.error(), exists, st, data)) return drop(false);
    return drop(std::unexpected(Failure::of(written.error())));
  }
  if (exists) {
    // The owner and what goes with it only now that the data is on disk: a
    // write killed before leaves a temporary of this user's own, which the
    // next write clears away. A group this user is not in it cannot give, an
    // attribute it may not set: then in place after all.
    const mode_t mode = mode_after_write(st);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, mode) != 0) return drop(false);
    if (!util::carry_extended_attributes(old.get(), fd)) return drop(false);
    // An access control list sets the mode too, and may clear set-id bits.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_uid != st.st_uid || now.st_gid != st.st_gid || (now.st_mode & 07777) != mode)
      return drop(false);
  }
  // A rename refused (a sticky folder keeps others' names; a file mounted on
  // the name is busy) leaves it to the write in place.
  if (::renameat(dir.get(), temp->name.c_str(), dir.get(), name.c_str()) != 0) return drop(false);
  return true;
}

// Creates or replaces the file's whole content: by a new file renamed over
// it, else in place.
std::expected<void, Failure> replace_whole(const Target& target, std::string_view data) {
  auto replaced = replace_by_rename(target, data);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (*replaced) return {};
  return write_in_place(target, data);
}

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// A file step's failure as the tool answers it: "<tool>(<path as given>): <text>",
// or the call's time-out.
ToolResult failure(std::string_view tool, const std::string& path, const Failure& f) {
  if (f.timed_out) return std::unexpected(ToolError::timeout());
  return failed(std::string(tool) + "(" + path + "): " + f.text);
}

}  // namespace

std::optional<std::string_view> sniff_image_mime(std::string_view head) {
  head = head.substr(0, 16);
  if (head.size() < 3) return std::nullopt;
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 8 && head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.size() < 6) return std::nullopt;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

boost::asio::awaitable<ToolResult> read_file(json args, const ToolContext& ctx) {
  auto path = arg_c_string(args, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  const bool with_bytes = flag(args, "with_bytes");
  auto resolved = co_await jail_on_pool(*path, ctx, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto job = [t = target_of(*resolved, ctx), with_bytes] { return read_for_result(t, with_bytes); };
  auto read = co_await on_pool(std::move(job));
  if (!read) co_return failure("read_file", *path, read.error());
  FileRead& r = *read;
  const bool bytes_channel = r.mime || with_bytes;
  if (bytes_channel && r.size > kBytesLimit)
    co_return failed("read_file(" + *path + "): file is " + std::to_string(r.size) + "B, max bytes channel is " +
                     std::to_string(kBytesLimit) + "B");

  json out = json::object();
  out["path"] = path_text(*resolved);
  out["size"] = r.size;
  out["truncated"] = r.size > kTextLimit || r.more;
  if (r.mime) {
    out["content"] = "[image bytes: " + std::to_string(r.size) + " B, MIME " + std::string(*r.mime) + "]";
    out["mime_type"] = std::string(*r.mime);
  } else if (r.size <= kTextLimit) {
    out["content"] = util::lossy_utf8(r.data);
  } else {
    out["content"] =
        util::lossy_utf8(std::string_view(r.data).substr(0, kTextLimit)) + std::string(kFileTruncatedMarker);
  }
  if (bytes_channel) out["content_b64"] = util::base64::encode(r.data);
  co_return out;
}

boost::asio::awaitable<ToolResult> write_file(json args, const ToolContext& ctx) {
  auto path = arg_c_string(args, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto content = opt_string(args, "content");
  auto content_b64 = opt_string(args, "content_b64");
  if (content && content_b64)
    co_return invalid_args("write_file: pass either content (text) or content_b64 (bytes), not both");
  if (!content && !content_b64) co_return invalid_args("write_file: missing content (text) or content_b64 (bytes)");
  std::string data;
  if (content) {
    data = std::move(*content);
  } else {
    auto decoded = util::base64::decode(*content_b64);
    if (!decoded) co_return invalid_args("invalid content_b64: " + decoded.error());
    data = std::move(*decoded);
  }

  auto resolved = co_await jail_on_pool(*path, ctx, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  if (fs::path parent = resolved->parent_path(); !parent.empty()) {
    auto mkdir = [parent, root = ctx.workspace_root, elevated = ctx.elevated]() -> std::expected<void, std::string> {
      auto made = sandbox::create_dirs_jailed(parent, root, elevated);
      if (!made) return std::unexpected(util::os_error_text(made.error()));
      return {};
    };
    auto made = co_await on_pool(std::move(mkdir));
    if (!made) co_return failed("mkdir " + path_text(parent) + ": " + made.error());
  }
  const size_t size = data.size();
  auto write = [t = target_of(*resolved, ctx), d = std::move(data)] { return replace_whole(t, d); };
  auto written = co_await on_pool(std::move(write));
  if (!written) co_return failure("write_file", *path, written.error());

  json out = json::object();
  out["path"] = path_text(*resolved);
  out["bytes_written"] = size;
  co_return out;
}

boost::asio::awaitable<ToolResult> edit_file(json args, const ToolContext& ctx) {
  auto path = arg_c_string(args, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto old_string = arg_string(args, "old_string");
  if (!old_string) co_return std::unexpected(std::move(old_string.error()));
  const std::string& old = *old_string;
  const std::string repl = opt_string(args, "new_string").value_or("");
  const bool replace_all = flag(args, "replace_all");
  if (old.empty()) co_return invalid_args("old_string is required");
  if (old == repl) co_return invalid_args("old_string and new_string are identical — no change needed");

  auto resolved = co_await jail_on_pool(*path, ctx, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto read = [t = target_of(*resolved, ctx)] { return read_whole(t); };
  auto content = co_await on_pool(std::move(read));
  if (!content) co_return failure("edit_file", *path, content.error());
  const std::string& text = *content;
  if (!util::is_valid_utf8(text)) co_return failed("edit_file(" + *path + "): file is not valid UTF-8; refuse to edit");

  size_t count = 0;
  for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + old.size())) ++count;

  json out = json::object();
  if (count == 0) {
    std::string preview(cut_on_char(text, kPreviewLimit));
    if (preview.size() < text.size()) preview += "…";
    out["error"] = "old_string not found in " + *path;
    out["file_preview"] = std::move(preview);
    co_return out;
  }
  if (count > 1 && !replace_all) {
    out["error"] = "old_string found " + std::to_string(count) + " times in " + *path +
                   ". Provide more surrounding context to make it unique, or set replace_all=true.";
    out["occurrences"] = count;
    co_return out;
  }

  std::string updated;
  updated.reserve(text.size() + count * repl.size());
  size_t from = 0;
  for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, from)) {
    updated.append(text, from, at - from);
    updated += repl;
    from = at + old.size();
  }
  updated.append(text, from, std::string::npos);

  const size_t size = updated.size();
  auto write = [t = target_of(*resolved, ctx), d = std::move(updated)] { return replace_whole(t, d); };
  auto written = co_await on_pool(std::move(write));
  if (!written) co_return failure("edit_file", *path, written.error());
  out["status"] = "ok";
  out["path"] = path_text(*resolved);
  out["replacements"] = replace_all ? count : 1;
  out["bytes_written"] = size;
  co_return out;
}

}  // namespace tools::handlers
