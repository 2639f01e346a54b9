#include "updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "build_config.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/json_record.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/runtime_async.h"
#include "util/text.h"

namespace updater {
namespace fs = std::filesystem;
namespace http = util::http;
using util::Result;

namespace {

constexpr std::string_view kCurrentVersion = VORNIK_VERSION;
constexpr const char* kManifestPath = "/agent/version.json";

std::string user_agent() { return "vornik-agent/" + std::string(kCurrentVersion) + " updater"; }

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

std::unexpected<util::Error> os_fail(int err) { return std::unexpected(util::os_error(err)); }

// Only a regular file is read, never through a link, and a FIFO or device
// found in its place fails at once instead of holding the updater.
Result<std::string> read_whole(const fs::path& p) {
  auto bytes = util::read_file_or_errno(p, util::OpenRegular{});
  if (!bytes) return os_fail(bytes.error());
  return std::move(*bytes);
}

// Removes whatever stands at `name` in the folder `dir_fd`: a file or a link
// is unlinked (a link's target is never touched), a folder is emptied through
// descriptors opened without following links and then removed. 0 or the errno.
int remove_entry(int dir_fd, const char* name, int depth = 0) {
  constexpr int kMaxDepth = 32;  // one descriptor per level is held open
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlink_err = errno;
  // Linux says EISDIR for a folder, macOS EPERM.
  if ((unlink_err != EISDIR && unlink_err != EPERM) || depth >= kMaxDepth) return unlink_err;
  util::Fd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOTDIR ? unlink_err : errno;
  auto dir = util::open_dir(std::move(fd));
  if (!dir) return dir.error();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir->get()))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  for (const auto& n : names) remove_entry(dir->fd(), n.c_str(), depth + 1);
  dir->reset();
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Where creating a file failed: the mode change is reported with the file
// system's text alone, everything before it as a failed write.
struct CreateError {
  bool at_mode;
  util::Error error;
};

enum class Flush : bool { no, yes };

// Creates `name` in the folder `dir_fd` afresh, writes `bytes`, makes it
// executable and, with Flush::yes, puts it on the disk; returns the open
// descriptor, which holds the file locked (util::create_locked) until it is
// closed. The names written are predictable: whatever stands there (a
// leftover, a folder, or a link planted to have another file overwritten or
// made executable) is removed, the name is never followed, and the mode is set
// on the descriptor, never by name, so a link swapped in after the create
// passes nothing on. A name taken again in between fails the create.
std::expected<util::Fd, CreateError> create_executable(int dir_fd, const char* name, std::string_view bytes,
                                                       Flush flush) {
  if (int err = remove_entry(dir_fd, name)) return std::unexpected(CreateError{false, util::os_error(err)});
  auto fd = util::create_locked(dir_fd, name, 0600);
  if (!fd) return std::unexpected(CreateError{false, util::os_error(fd.error())});
  if (auto written = util::write_all(fd->get(), bytes); !written)
    return std::unexpected(CreateError{false, std::move(written.error())});
  if (::fchmod(fd->get(), 0755) != 0) return std::unexpected(CreateError{true, util::os_error(errno)});
  if (flush == Flush::yes)
    if (auto flushed = util::flush_to_disk(fd->get()); !flushed)
      return std::unexpected(CreateError{false, util::os_error(flushed.error())});
  return std::move(*fd);
}

constexpr std::string_view kStagingPrefix = ".vornik-agent.update-";

// A staging file's name: the prefix and a process id.
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() == kStagingPrefix.size()) return false;
  name.remove_prefix(kStagingPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the staging files that killed updates left in the folder `dir_fd`
// (the executable's): each process stages under its own id, so no later one
// ever writes over a dead one's file, and each is as large as the binary. An
// update at work holds its file locked; another user's file stays.
void remove_left_staging(int dir_fd, const fs::path& dir) {
  auto fd = util::open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return;
  auto listing = util::open_dir(std::move(*fd));
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing->get()))
    if (is_staging_name(e->d_name)) names.emplace_back(e->d_name);
  for (const auto& name : names)
    if (util::remove_left_temp(dir_fd, name.c_str()))
      logging::debug("removed a staging file a killed update left", {{"path", path_text(dir / name)}});
}

// A folder held open, so that the names used in it stay in it whatever is
// renamed above it meanwhile.
Result<util::Fd> open_folder(const fs::path& p) {
  auto fd = util::open_at(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return os_fail(fd.error());
  return std::move(*fd);
}

bool is_digest_name(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One piece of a version: digits with an optional leading '+', within u32.
uint32_t version_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(v);
}

std::vector<uint32_t> version_pieces(std::string_view s) {
  std::vector<uint32_t> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(version_piece(s.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// The manifest is the only anchor of trust for what gets installed: it must
// come over https. Plain http is allowed to loopback hosts only.
Result<void> manifest_address_allowed(const std::string& url) {
  std::string scheme = http::url_scheme(url);
  if (scheme == "https" || (scheme == "http" && http::is_loopback_url(url))) return {};
  return util::fail("refusing manifest address \"" + url + "\": only https (or http to a loopback host) is trusted");
}

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(util::os_error(ec.value()).context("current_exe()"));
  return p;
}

}  // namespace

std::string target_key() {
#if defined(__x86_64__)
  std::string arch = "x86_64";
#elif defined(__aarch64__)
  std::string arch = "aarch64";
#else
  std::string arch = "unknown";
#endif
  return arch + "-apple-darwin";
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool is_newer(std::string_view a, std::string_view b) {
  auto pa = version_pieces(a), pb = version_pieces(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string manifest_url() {
  const char* v = std::getenv("VORNIK_UPDATE_URL");
  if (v && util::is_valid_utf8(v)) return v;
  return std::string("https://") + VORNIK_UPDATE_HOST + kManifestPath;
}

Result<VersionManifest> parse_manifest(std::string_view text) {
  namespace jr = util::json_record;
  using K = jr::Kind;
  static constexpr jr::Field kManifest[] = {{"latest", K::String},
                                            {"min_supported", K::OptionalString},
                                            {"release_notes_url", K::OptionalString},
                                            {"urls", K::Map}};
  static constexpr jr::Field kTarget[] = {{"url", K::String}, {"sha256", K::String}};
  auto doc = jr::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto f = jr::read(*doc, "", "VersionManifest", kManifest);
  if (!f) return std::unexpected(f.error());
  VersionManifest m;
  m.latest = (*f)[0].value->get<std::string>();
  if ((*f)[1].value) m.min_supported = (*f)[1].value->get<std::string>();
  if ((*f)[2].value) m.release_notes_url = (*f)[2].value->get<std::string>();
  for (const auto& [key, _] : (*f)[3].value->items()) {
    auto t = jr::read(*doc, jr::member_pointer((*f)[3].pointer, key), "TargetBinary", kTarget);
    if (!t) return std::unexpected(t.error());
    m.urls[key] = TargetBinary{(*t)[0].value->get<std::string>(), (*t)[1].value->get<std::string>()};
  }
  return m;
}

Result<VersionManifest> fetch_manifest(http::Client& client, const std::string& url, const Timings& timings) {
  logging::debug("fetching update manifest", {{"url", url}});
  auto r = client.send({.url = url,
                        .timeout = timings.manifest_timeout,
                        .max_body = timings.max_manifest,
                        .url_check = manifest_address_allowed});
  if (!r) return std::unexpected(std::move(r.error()).context("manifest GET " + url));
  if (r->status < 200 || r->status > 299) return util::fail("manifest GET returned " + http::status_text(r->status));
  if (r->body_error) return std::unexpected(std::move(*r->body_error).context("manifest body read"));
  return util::with_context(parse_manifest(util::lossy_utf8(r->body)), "manifest JSON parse");
}

Result<fs::path> cache_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !util::is_valid_utf8(home)) {
    util::Error cause(home ? "environment variable was not valid unicode" : "environment variable not found");
    return std::unexpected(std::move(cause).context("HOME unset — can't pick cache dir"));
  }
  fs::path dir = fs::path(home) / ".vornik-agent" / "cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(util::os_error(ec.value()).context("mkdir -p " + path_text(dir)));
  return dir;
}

namespace {

// download_and_verify inside the cache folder `dir_fd`, opened from `dir`.
Result<fs::path> cache_verified(int dir_fd, const fs::path& dir, http::Client& client, const TargetBinary& binary,
                                const Timings& timings) {
  // A digest that is not 64 lower-case hex characters never names a file:
  // it cannot match a download anyway, and it could name a path elsewhere.
  const bool usable_name = is_digest_name(binary.sha256);
  const std::string name = usable_name ? binary.sha256 : std::string("-");
  const fs::path cached = dir / name;
  if (usable_name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      auto bytes = util::read_file_or_errno(name, {.dir_fd = dir_fd});
      if (bytes && sha256_hex(*bytes) == binary.sha256) {
        logging::info("update binary already cached + verified", {{"sha", binary.sha256}});
        return cached;
      }
      // Whatever is in the way goes, a folder as well as a file.
      remove_entry(dir_fd, name.c_str());
    }
  }

  if (usable_name) logging::info("downloading update binary", {{"url", binary.url}});
  auto r = client.send({.url = binary.url, .timeout = timings.binary_timeout, .max_body = timings.max_binary});
  if (!r) return std::unexpected(std::move(r.error()).context("binary GET " + binary.url));
  if (r->status < 200 || r->status > 299) return util::fail("binary GET returned " + http::status_text(r->status));
  if (r->body_error) return std::unexpected(std::move(*r->body_error).context("binary body read"));

  std::string got = sha256_hex(r->body);
  if (got != binary.sha256) return util::fail("sha256 mismatch: manifest=" + binary.sha256 + ", downloaded=" + got);
  // A cut file that a killed write leaves fails the digest check above and is fetched again.
  auto made = create_executable(dir_fd, name.c_str(), r->body, Flush::no);
  if (!made && made.error().at_mode) return std::unexpected(std::move(made.error().error));
  Result<void> written = made ? made->close() : std::unexpected(std::move(made.error().error));
  if (!written) return std::unexpected(std::move(written.error()).context("write " + path_text(cached)));
  logging::info("update binary verified + cached", {{"path", path_text(cached)}});
  return cached;
}

// atomic_replace inside the executable's folder `dir_fd`, with the staging
// file `name` there (`staging` in full).
Result<void> stage_and_rename(int dir_fd, const std::string& name, const fs::path& staging, const fs::path& src,
                              const std::string& sha256, const fs::path& exe) {
  auto copy_failed = [&](util::Error e) {
    return std::unexpected(std::move(e).context("copy to staging " + path_text(staging)));
  };
  remove_left_staging(dir_fd, exe.parent_path());
  // The cache is shared with other agents: what was verified there may have
  // been rewritten since. Only bytes that still carry the digest are staged.
  auto bytes = read_whole(src);
  if (!bytes) return copy_failed(std::move(bytes.error()));
  if (std::string staged = sha256_hex(*bytes); staged != sha256)
    return util::fail("sha256 mismatch: manifest=" + sha256 + ", staged=" + staged);
  // On the disk before the rename: after a power loss the executable's name
  // holds the old binary or the whole new one, never a cut or empty file.
  auto made = create_executable(dir_fd, name.c_str(), *bytes, Flush::yes);
  if (!made && made.error().at_mode) return std::unexpected(std::move(made.error().error));
  if (!made) return copy_failed(std::move(made.error().error));

  // The rename goes by name: the name must still be the file just written.
  // Held locked until then, so no other update's sweep takes it.
  struct stat ours, named;
  const bool same = ::fstat(made->get(), &ours) == 0 &&
                    ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ours.st_dev == named.st_dev &&
                    ours.st_ino == named.st_ino;
  const std::string renaming = "rename " + path_text(staging) + " → " + path_text(exe);
  if (!same) return std::unexpected(util::Error("the staging file was replaced before the rename").context(renaming));
  if (::renameat(dir_fd, name.c_str(), dir_fd, exe.filename().c_str()) != 0)
    return std::unexpected(util::os_error(errno).context(renaming));
  made->reset();  // its bytes are on the disk already
  // The rename itself, on the disk. Without this a power loss may bring the
  // old binary back, which is whole and updates again: not worth failing for.
  if (auto flushed = util::flush_to_disk(dir_fd); !flushed)
    logging::warn("the executable's folder was not flushed after the rename",
                  {{"path", path_text(exe.parent_path())}, {"error", util::os_error_text(flushed.error())}});
  logging::info("binary replaced — SIGTERM self for launchd re-exec", {{"path", path_text(exe)}});
  return {};
}

}  // namespace

Result<fs::path> download_and_verify(http::Client& client, const TargetBinary& binary, const Timings& timings) {
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  // Every cache entry is reached from the folder as opened here.
  auto folder = open_folder(*dir);
  if (!folder) return std::unexpected(std::move(folder.error()).context("mkdir -p " + path_text(*dir)));
  return cache_verified(folder->get(), *dir, client, binary, timings);
}

Result<void> atomic_replace(const fs::path& src, const std::string& sha256) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  return atomic_replace(src, sha256, *exe);
}

Result<void> atomic_replace(const fs::path& src, const std::string& sha256, const fs::path& exe) {
  if (!exe.has_parent_path() || exe.parent_path().empty() || !exe.has_filename())
    return util::fail("current_exe has no parent: " + path_text(exe));
  const std::string name = ".vornik-agent.update-" + std::to_string(::getpid());
  const fs::path staging = exe.parent_path() / name;
  auto folder = open_folder(exe.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()).context("copy to staging " + path_text(staging)));
  return stage_and_rename(folder->get(), name, staging, src, sha256, exe);
}

void signal_self_for_restart(const Timings& timings) {
  // Nothing handles SIGTERM, so this ends the process at once; what is
  // buffered must be out first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(timings.restart_grace);
  runtime::exit_process(0);
}

Result<Outcome> try_update_once(http::Client& client, const Timings& timings) {
  auto manifest = fetch_manifest(client, manifest_url(), timings);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string current(kCurrentVersion);
  if (manifest->min_supported && is_newer(*manifest->min_supported, current)) {
    logging::warn(
        "this binary is BELOW manifest min_supported — connection may be refused; auto-update will replace it",
        {{"current", current},
         {"min_supported", *manifest->min_supported},
         {"latest", manifest->latest},
         {"release_notes", manifest->release_notes_url ? *manifest->release_notes_url : "None"}});
  }
  if (!is_newer(manifest->latest, current)) {
    logging::debug("no update — current is at or ahead of manifest",
                   {{"current", current}, {"latest", manifest->latest}});
    return Outcome::NothingToDo;
  }
  const std::string target = target_key();
  auto entry = manifest->urls.find(target);
  if (entry == manifest->urls.end()) return util::fail("manifest has no entry for target " + target);
  logging::info("update available — downloading",
                {{"current", current}, {"latest", manifest->latest}, {"target", target}});
  auto path = download_and_verify(client, entry->second, timings);
  if (!path) return std::unexpected(path.error());
  if (auto r = atomic_replace(*path, entry->second.sha256); !r) return std::unexpected(r.error());
  return Outcome::Installed;
}

boost::asio::awaitable<void> run_loop() { co_await run_loop(Timings{}); }

boost::asio::awaitable<void> run_loop(Timings timings) {
  auto built = http::Client::build({.user_agent = user_agent()});
  if (!built) {
    logging::warn("updater: building the HTTP client failed; auto-update disabled",
                  {{"error", built.error().short_text()}});
    co_return;
  }
  // Owned by this frame, which outlives every check it awaits. The job
  // captures only trivially destructible values: g++ 12 mishandles
  // temporaries with destructors inside a co_await expression.
  http::Client* client = &*built;
  const Timings* t = &timings;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(timings.first_check);
  co_await timer.async_wait(boost::asio::use_awaitable);
  for (;;) {
    auto job = [client, t] { return try_update_once(*client, *t); };
    auto done = co_await runtime::try_blocking(std::move(job));
    // A check the pool could not run (no thread to be had) is tried again at
    // the next pause, like a failed one.
    auto r = done ? std::move(*done) : Result<Outcome>(util::fail(done.error()));
    if (!r) {
      logging::warn("update check failed", {{"error", r.error().short_text()}});
    } else if (*r == Outcome::Installed) {
      logging::info("update applied — signalling self for restart");
      signal_self_for_restart(timings);
    }
    timer.expires_after(timings.pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace updater
