#include "updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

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

// The names written are predictable: whatever is there already (a leftover,
// or a link planted to have another file overwritten) is removed, and the
// file is created afresh, never through a link. A name taken again in between
// fails the write.
Result<void> write_whole(const fs::path& p, std::string_view bytes, mode_t mode) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  util::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_fail(errno);
  if (auto w = util::write_all(fd.get(), bytes); !w) return w;
  return fd.close();
}

// The existence check and mode change both report the file system's text alone.
Result<void> make_executable(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return os_fail(S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
  if (::chmod(p.c_str(), 0755) != 0) return os_fail(errno);
  return {};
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

Result<fs::path> download_and_verify(http::Client& client, const TargetBinary& binary, const Timings& timings) {
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  // A digest that is not 64 lower-case hex characters never names a file:
  // it cannot match a download anyway, and it could name a path elsewhere.
  const bool usable_name = is_digest_name(binary.sha256);
  const fs::path cached = *dir / (usable_name ? binary.sha256 : std::string("-"));
  if (usable_name) {
    struct stat st;
    if (::lstat(cached.c_str(), &st) == 0) {
      auto bytes = read_whole(cached);
      if (bytes && sha256_hex(*bytes) == binary.sha256) {
        logging::info("update binary already cached + verified", {{"sha", binary.sha256}});
        return cached;
      }
      std::error_code ec;
      fs::remove(cached, ec);
    }
  }

  if (usable_name) logging::info("downloading update binary", {{"url", binary.url}});
  auto r = client.send({.url = binary.url, .timeout = timings.binary_timeout, .max_body = timings.max_binary});
  if (!r) return std::unexpected(std::move(r.error()).context("binary GET " + binary.url));
  if (r->status < 200 || r->status > 299) return util::fail("binary GET returned " + http::status_text(r->status));
  if (r->body_error) return std::unexpected(std::move(*r->body_error).context("binary body read"));

  std::string got = sha256_hex(r->body);
  if (got != binary.sha256) return util::fail("sha256 mismatch: manifest=" + binary.sha256 + ", downloaded=" + got);
  if (auto w = write_whole(cached, r->body, 0644); !w)
    return std::unexpected(std::move(w.error()).context("write " + path_text(cached)));
  if (auto m = make_executable(cached); !m) return std::unexpected(m.error());
  logging::info("update binary verified + cached", {{"path", path_text(cached)}});
  return cached;
}

Result<void> atomic_replace(const fs::path& src, const std::string& sha256) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path() || exe->parent_path().empty())
    return util::fail("current_exe has no parent: " + path_text(*exe));
  fs::path staging = exe->parent_path() / (".vornik-agent.update-" + std::to_string(::getpid()));

  auto bytes = read_whole(src);
  Result<void> copied = bytes ? write_whole(staging, *bytes, 0755) : Result<void>(std::unexpected(bytes.error()));
  if (!copied) return std::unexpected(std::move(copied.error()).context("copy to staging " + path_text(staging)));
  if (auto m = make_executable(staging); !m) return std::unexpected(m.error());

  // The cache is shared with other agents: what was verified there may have
  // been rewritten since. Install only bytes that still carry the digest.
  auto staged = read_whole(staging);
  std::string staged_sha = staged ? sha256_hex(*staged) : std::string();
  if (!staged || staged_sha != sha256) {
    std::error_code ec;
    fs::remove(staging, ec);
    if (!staged) return std::unexpected(std::move(staged.error()).context("read back staging " + path_text(staging)));
    return util::fail("sha256 mismatch: manifest=" + sha256 + ", staged=" + staged_sha);
  }

  if (::rename(staging.c_str(), exe->c_str()) != 0)
    return std::unexpected(util::os_error(errno).context("rename " + path_text(staging) + " → " + path_text(*exe)));
  logging::info("binary replaced — SIGTERM self for launchd re-exec", {{"path", path_text(*exe)}});
  return {};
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
