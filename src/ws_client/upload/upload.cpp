#include "ws_client/upload/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runtime_async.h"
#include "util/text.h"

namespace ws_client::upload {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ws_client::OutboundReceiver;
using ws_client::OutboundSender;
using ws_client::WsMessage;

namespace {

constexpr std::string_view kDefaultMode = "sandboxed";
constexpr std::string_view kElevatedMode = "yolo";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPoolFailed = "background task failed";
constexpr std::string_view kNotFileOrDir = "not a regular file or directory";
// Entries read from a folder per trip to the blocking pool.
constexpr size_t kListingBatch = 256;

// Names never walked into or sent from inside a requested folder.
constexpr std::array<std::string_view, 4> kSkippedNames = {".git", ".DS_Store", "target", "node_modules"};

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

Failure io_error(const fs::path& p, std::string_view what) {
  return {"io_error", text_of(p) + ": " + std::string(what)};
}
Failure io_error(const fs::path& p, int err) { return io_error(p, util::os_error_text(err)); }

Failure files_cap(uint64_t max_files) {
  return {"exceeded_files_cap", "Hit " + std::to_string(max_files) + " file cap; trim local_paths or split publishes."};
}

Failure size_cap(uint64_t max_total, uint64_t total) {
  return {"exceeded_size_cap", "Total upload size hit cap of " + std::to_string(max_total) + " bytes (currently " +
                                   std::to_string(total) + " after partial walk)."};
}

Failure chunk_send_failed() { return {"upload_chunk_send_failed", "Could not queue upload chunk for websocket send."}; }

std::string grant_name(tools::RefusalKind kind) {
  std::string_view g = tools::suggested_grant(kind);
  return g.empty() ? std::string("none") : std::string(g);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The walk stopped on purpose without an end frame (a chunk that could not
// be encoded: the request is abandoned, as when the forwarder stops early).
struct Abandoned {};
using Stop = std::variant<Failure, Refusal, Abandoned>;
using Step = std::optional<Stop>;  // none: went through

struct Status {
  int err = 0;
  mode_t mode = 0;
  uint64_t size = 0;
  util::FileId id;
};

// The status of a requested path, following links.
Status status_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {errno, 0, 0, {}};
  return {0, st.st_mode, static_cast<uint64_t>(st.st_size), {st.st_dev, st.st_ino}};
}

// How the requested paths are opened: the jail's root and mode.
struct Jail {
  std::optional<std::string> root;
  bool elevated = false;
};

struct Walk {
  const Request& req;
  bool elevated = false;
  std::optional<fs::path> root;  // the root as paths are made relative to it
  std::vector<frame::UploadedFile> files;
  uint64_t total = 0;
  OutboundSender chunks;
};

Jail jail_of(const Walk& w) { return {w.req.workspace_root, w.elevated}; }

std::string rel_path_of(const Walk& w, const fs::path& p) {
  return text_of(w.root ? tools::sandbox::relative_to(p, *w.root) : p);
}

// One read of at most `want` bytes, ready to queue as a chunk frame.
struct ChunkRead {
  int err = 0;       // the read failed
  size_t n = 0;      // bytes read; 0 at the end of the file
  std::string text;  // the encoded frame
  std::optional<std::string> encode_error;
};

// A file or folder as its status was read, and where it is opened from: a
// listed entry from the descriptor of the folder it was listed in, by its
// name and never through a link; a requested path as the jail opens it
// (sandboxed: beneath the root, no link followed; elevated: by path). Either
// is used only while it is still the very file or folder that status saw.
struct Seen {
  uint64_t size = 0;
  util::FileId id;
  std::shared_ptr<util::Dir> folder;  // the listing it came from; none for a requested path
  std::string name;                   // its name in that folder
};

// Opens a file or folder `seen` describes; the descriptor or the errno.
std::expected<util::Fd, int> open_seen(const Jail& jail, const fs::path& path, const Seen& seen, int flags) {
  if (!seen.folder) return tools::sandbox::open_jailed(path, jail.root, jail.elevated, flags);
  return util::open_at(seen.folder->fd(), seen.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// Takes `seen` by reference: g++ 12 destroys a temporary argument of a
// coroutine inside a co_await twice, so callers pass a named one.
asio::awaitable<Step> push_file(Walk& w, const fs::path& path, const Seen& seen) {
  const uint64_t size = seen.size;
  if (w.files.size() >= w.req.max_files) co_return files_cap(w.req.max_files);
  if (saturating_add(w.total, size) > w.req.max_total_bytes) co_return size_cap(w.req.max_total_bytes, w.total);
  if (w.root) {
    if (auto ok = tools::sandbox::check_sensitive(tools::sandbox::relative_to(path, *w.root), w.elevated); !ok) {
      const auto& r = std::get<tools::ToolError::Refused>(ok.error().v);
      co_return Refusal{grant_name(r.kind), r.message};
    }
  }
  if (const auto& hook = before_open()) hook(path);
  // Not blocking: a FIFO swapped in since the status read must not hold the upload.
  auto open_job = [jail = jail_of(w), path, seen] {
    auto fd = open_seen(jail, path, seen, O_RDONLY | O_NONBLOCK);
    if (fd) fd = util::keep_regular(std::move(*fd), seen.id);
    return fd ? std::make_pair(std::make_shared<util::Fd>(std::move(*fd)), 0)
              : std::make_pair(std::shared_ptr<util::Fd>(), fd.error());
  };
  auto opened = co_await runtime::try_blocking(std::move(open_job));
  if (!opened) co_return io_error(path, kPoolFailed);
  if (opened->second == EINVAL) co_return io_error(path, kNotFileOrDir);
  if (!opened->first) co_return io_error(path, opened->second);
  std::shared_ptr<util::Fd> fd = std::move(opened->first);

  const std::string mime = guess_mime(path);
  const std::string rel = rel_path_of(w, path);
  // Never more than the size that passed the cap, even when the file grows
  // while it is read.
  uint64_t left = size;
  uint64_t seq = 0;
  auto buf = std::make_shared<std::string>();
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkBytes));
    auto read_job = [fd, buf, want, request_id = w.req.request_id, rel, seq] {
      ChunkRead out;
      if (buf->size() < want) buf->resize(want);
      auto n = util::read_full(fd->get(), std::span(buf->data(), want));
      if (!n) {
        out.err = n.error();
        return out;
      }
      out.n = *n;
      if (out.n == 0) return out;
      try {
        out.text = chunk_text(request_id, rel, seq, std::string_view(buf->data(), out.n));
      } catch (const std::exception& e) {
        out.encode_error = e.what();
      }
      return out;
    };
    auto got = co_await runtime::try_blocking(std::move(read_job));
    if (!got) co_return io_error(path, kPoolFailed);
    if (got->err) co_return io_error(path, got->err);
    if (got->encode_error) {
      logging::warn("upload_chunk encode failed", {{"error", *got->encode_error}});
      co_return Abandoned{};
    }
    if (got->n == 0) break;  // the file shrank: its end came early
    left -= got->n;
    WsMessage chunk = WsMessage::text(std::move(got->text));
    bool queued = co_await w.chunks.send(std::move(chunk));
    if (!queued) co_return chunk_send_failed();
    ++seq;
  }
  w.total = saturating_add(w.total, size);
  w.files.push_back(frame::UploadedFile{rel, size, mime, {}});
  co_return std::nullopt;
}

// One batch of a folder's listing: entries with their status read without
// following links; skipped names and entries whose status failed left out.
struct Entry {
  fs::path path;
  bool dir = false;
  Seen seen;
};
struct Batch {
  std::vector<Entry> entries;
  int err = 0;  // getting the next entry failed (after these entries)
  bool end = false;
};

Batch next_entries(const std::shared_ptr<util::Dir>& dir, const fs::path& folder) {
  Batch b;
  while (b.entries.size() < kListingBatch) {
    errno = 0;
    dirent* e = ::readdir(dir->get());
    if (!e) {
      b.err = errno;
      b.end = true;
      return b;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end()) continue;
    struct stat st {};
    if (::fstatat(dir->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, sockets, devices: not sent
    Seen seen{static_cast<uint64_t>(st.st_size), {st.st_dev, st.st_ino}, dir, std::string(name)};
    b.entries.push_back({folder / seen.name, S_ISDIR(st.st_mode), std::move(seen)});
  }
  return b;
}

// Opens a folder to list, only while it is the folder its status saw (a
// folder swapped for a link or another folder since is not listed).
std::pair<std::shared_ptr<util::Dir>, int> open_folder(const Jail& jail, const fs::path& path, const Seen& seen) {
  auto opened = open_seen(jail, path, seen, O_RDONLY | O_DIRECTORY);
  if (!opened) return {nullptr, opened.error()};
  util::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {nullptr, errno};
  if (st.st_dev != seen.id.dev || st.st_ino != seen.id.ino) return {nullptr, ESTALE};
  auto d = util::open_dir(std::move(fd));
  if (!d) return {nullptr, d.error()};
  return {std::make_shared<util::Dir>(std::move(*d)), 0};
}

asio::awaitable<Step> walk_folder(Walk& w, const fs::path& top, const Seen& top_seen) {
  // Subfolders wait until the current listing is done; the one found last
  // goes first. A waiting subfolder keeps the listing it came from open (as
  // many as the walk is deep), to be opened from it.
  struct Folder {
    fs::path path;
    Seen seen;
  };
  std::vector<Folder> stack{{top, top_seen}};
  while (!stack.empty()) {
    Folder next = std::move(stack.back());
    stack.pop_back();
    const fs::path folder = std::move(next.path);
    auto open_job = [jail = jail_of(w), folder, seen = std::move(next.seen)] {
      return open_folder(jail, folder, seen);
    };
    auto opened = co_await runtime::try_blocking(std::move(open_job));
    if (!opened) co_return io_error(folder, kPoolFailed);
    if (!opened->first) co_return io_error(folder, opened->second);
    std::shared_ptr<util::Dir> dir = std::move(opened->first);
    for (;;) {
      auto list_job = [dir, folder] { return next_entries(dir, folder); };
      auto batch = co_await runtime::try_blocking(std::move(list_job));
      if (!batch) co_return io_error(folder, kPoolFailed);
      for (auto& e : batch->entries) {
        if (e.dir) {
          stack.push_back({std::move(e.path), std::move(e.seen)});
          continue;
        }
        if (Step s = co_await push_file(w, e.path, e.seen)) co_return s;
      }
      if (batch->err) co_return io_error(folder, batch->err);
      if (batch->end) break;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Step> collect_files(Walk& w, const fs::path& path) {
  auto stat_job = [path] { return status_of(path); };
  auto st = co_await runtime::try_blocking(std::move(stat_job));
  if (!st) co_return io_error(path, kPoolFailed);
  if (st->err) co_return io_error(path, st->err);
  const Seen seen{st->size, st->id, nullptr, {}};
  if (S_ISREG(st->mode)) co_return co_await push_file(w, path, seen);
  if (S_ISDIR(st->mode)) co_return co_await walk_folder(w, path, seen);
  co_return io_error(path, kNotFileOrDir);
}

// A path the system would cut at a NUL byte is refused before any file is
// read, as the tools refuse it (invalid arguments).
Step refuse_nul(const Request& req) {
  std::expected<void, tools::ToolError> ok;
  if (req.workspace_root) ok = tools::handlers::no_nul(*req.workspace_root, "workspace_root");
  for (size_t i = 0; ok && i < req.paths.size(); ++i) ok = tools::handlers::no_nul(req.paths[i], "path");
  if (ok) return std::nullopt;
  return Refusal{grant_name(tools::RefusalKind::InvalidArgs),
                 std::get<tools::ToolError::Refused>(ok.error().v).message};
}

asio::awaitable<Step> walk_all(Walk& w) {
  Step stop = refuse_nul(w.req);
  if (stop) {
    w.chunks.reset();
    co_return stop;
  }
  if (w.req.workspace_root) {
    auto root_job = [root = *w.req.workspace_root] { return tools::sandbox::canonical_or_given(root); };
    auto base = co_await runtime::try_blocking(std::move(root_job));
    w.root = base ? std::move(*base) : fs::path(*w.req.workspace_root);
  }
  for (const auto& requested : w.req.paths) {
    auto jail_job = [requested, root = w.req.workspace_root, elevated = w.elevated] {
      return tools::sandbox::jail_path(requested, root, elevated);
    };
    auto jailed = co_await runtime::try_blocking(std::move(jail_job));
    if (!jailed) {
      stop = io_error(fs::path(requested), kPoolFailed);
      break;
    }
    if (!*jailed) {
      const tools::ToolError& err = jailed->error();
      if (auto* r = std::get_if<tools::ToolError::Refused>(&err.v)) {
        stop = Refusal{grant_name(r->kind), r->message};
      } else {
        stop = Failure{"path_resolution_error", err.debug()};
      }
      break;
    }
    if ((stop = co_await collect_files(w, **jailed))) break;
  }
  // The forwarder ends once it has passed on what is queued.
  w.chunks.reset();
  co_return stop;
}

struct Forwarded {
  enum class How { All, StoppedEarly, Failed } how = How::All;
  std::string error;
};

// Moves the chunks into the session's queue in order. Closing the chunk
// queue on an early stop makes the walk's next send fail.
asio::awaitable<Forwarded> forward_chunks(OutboundReceiver rx, OutboundSender tx) {
  try {
    for (;;) {
      std::optional<WsMessage> m = co_await rx.recv();
      if (!m) co_return Forwarded{};
      if (!co_await tx.send(std::move(*m))) {
        rx.close();
        co_return Forwarded{Forwarded::How::StoppedEarly, {}};
      }
    }
  } catch (const std::exception& e) {
    rx.close();
    co_return Forwarded{Forwarded::How::Failed, e.what()};
  }
}

}  // namespace

std::string chunk_text(const std::string& request_id, const std::string& rel_path, uint64_t seq,
                       std::string_view bytes) {
  // The record's text with an empty content, the Base64 then put in its
  // place: Base64 needs no JSON escaping, and a 2.67 MB text is built once.
  std::string out = frame::encode(frame::UploadChunkFrame{request_id, rel_path, seq, {}});
  constexpr std::string_view kEnd = "\"}";
  out.resize(out.size() - kEnd.size());
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + kEnd.size());
  util::base64::encode_append(out, bytes);
  out += kEnd;
  return out;
}

std::string guess_mime(const fs::path& path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 21> kTable = {{
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"", ""},
  }};
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // No dot, or a name whose only dot is its first character: no extension.
  if (dot == std::string::npos || dot == 0) return std::string(kOctetStream);
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !util::is_valid_utf8(ext)) return std::string(kOctetStream);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, mime] : kTable)
    if (!e.empty() && e == ext) return std::string(mime);
  return std::string(kOctetStream);
}

std::string end_frame(const Request& request, const Outcome& outcome) {
  if (auto* done = std::get_if<Complete>(&outcome)) {
    return frame::encode(frame::UploadCompleteFrame{request.request_id, done->files});
  }
  if (auto* f = std::get_if<Failure>(&outcome)) {
    return frame::encode(frame::UploadFailedFrame{request.request_id, f->code, f->details});
  }
  const auto& r = std::get<Refusal>(outcome);
  frame::json paths = frame::json::array();
  for (const auto& p : request.paths) paths.push_back(p);
  frame::json args = frame::json::object();
  args["paths"] = std::move(paths);
  return frame::encode(
      frame::PermissionRequiredFrame{request.request_id, r.reason, "upload_request", util::dump(args), r.grant});
}

std::function<void(std::function<ws_client::QueueCounts()>)>& watch_chunk_queue() {
  static std::function<void(std::function<ws_client::QueueCounts()>)> watch;
  return watch;
}

std::function<void(const std::filesystem::path&)>& before_open() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

asio::awaitable<void> handle(Request request, OutboundSender tx) {
  const bool elevated = request.permission_mode.value_or(std::string(kDefaultMode)) == kElevatedMode;
  auto queue = ws_client::make_outbound_queue(kChunkQueueCapacity);
  if (const auto& watch = watch_chunk_queue()) watch(queue.receiver.observer());
  Walk walk{request, elevated, std::nullopt, {}, 0, std::move(queue.sender)};
  auto walking = walk_all(walk);
  auto forwarding = forward_chunks(std::move(queue.receiver), tx);
  auto [stop, forwarded] = co_await (std::move(walking) && std::move(forwarding));

  if (forwarded.how == Forwarded::How::Failed) {
    logging::warn("upload_chunk writer task failed", {{"error", forwarded.error}});
    co_return;
  }
  if (forwarded.how == Forwarded::How::StoppedEarly) co_return;

  Outcome outcome = Complete{std::move(walk.files)};
  std::string_view what = "upload_complete";
  if (stop) {
    if (std::holds_alternative<Abandoned>(*stop)) co_return;
    if (auto* f = std::get_if<Failure>(&*stop)) {
      outcome = std::move(*f);
      what = "upload_failed";
    } else {
      outcome = std::get<Refusal>(std::move(*stop));
      what = {};
    }
  }
  std::string text;
  try {
    text = end_frame(request, outcome);
  } catch (const std::exception& e) {
    if (!what.empty()) logging::warn(std::string(what) + " encode failed", {{"error", e.what()}});
    co_return;
  }
  // A closed queue: the session is gone and so is the answer.
  WsMessage message = WsMessage::text(std::move(text));
  co_await tx.send(std::move(message));
}

}  // namespace ws_client::upload
