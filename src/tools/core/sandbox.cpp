#include "tools/core/sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "util/error.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tools::sandbox {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNeedsRoot = "Sandboxed mode requires a workspace_root from the dispatcher";
constexpr std::string_view kShellRefused = "这台 Mac 没打开「允许 Tamo 跑命令」，这条要你点头";
constexpr std::string_view kSettingsRel = "Library/Application Support/ai.vornik.agent/settings.json";

constexpr std::array<std::string_view, 15> kSensitiveGlobs = {
    ".env",
    ".env.*",
    "**/.env",
    "**/.env.*",
    ".git/config",
    "**/.git/config",
    "**/.ssh/**",
    "**/credentials.json",
    "**/*.pem",
    "**/*.key",
    "**/id_rsa*",
    "**/id_ed25519*",
    "**/.npmrc",
    "**/.netrc",
    "**/.aws/credentials",
};

std::unexpected<ToolError> escape(std::string message) {
  return std::unexpected(ToolError::refused(RefusalKind::SandboxPathEscape, std::move(message)));
}

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

// A path's components the way the jail sees them: "" and "." dropped, the
// root kept as a leading flag. The names point into the candidate text.
struct Parts {
  bool absolute = false;
  std::vector<std::string_view> names;

  std::string render() const {
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += '/';
      out += names[i];
    }
    return out;
  }
};

// Components for prefix comparison: a leading "." of a relative path stays
// (it is a component of its own), other "." and empty ones go.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  const bool absolute = !p.empty() && p[0] == '/';
  if (absolute) out.push_back("/");
  bool first = true;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty()) {
      if (c != "." || (first && !absolute)) out.push_back(c);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::expected<fs::path, std::string> canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(util::os_error_text(errno));
  return fs::path(buf);
}

// Canonical form of `normal`; a missing tail is carried over from the nearest
// existing ancestor (a dangling link counts as existing, and then fails).
// Linear in the path: ancestors are prefixes of one rendered text, cut back a
// component at a time, and a prefix too long for the system is not asked for.
std::expected<fs::path, std::string> resolve(const Parts& normal) {
  std::string cur = normal.render();
  if (auto c = canonical(cur)) return *c;
  // ends[k]: the length of the text of the first k components.
  std::vector<size_t> ends(normal.names.size() + 1);
  ends[0] = normal.absolute ? 1 : 0;
  for (size_t k = 0; k < normal.names.size(); ++k) ends[k + 1] = ends[k] + (k ? 1 : 0) + normal.names[k].size();
  for (size_t k = normal.names.size();; --k) {
    cur.resize(ends[k]);
    struct stat st;
    if (cur.size() < PATH_MAX && ::lstat(cur.c_str(), &st) == 0) {
      auto c = canonical(cur);
      if (!c) return c;
      std::string out = std::move(*c).native();
      for (size_t i = k; i < normal.names.size(); ++i) {
        if (!out.ends_with('/')) out += '/';
        out += normal.names[i];
      }
      return fs::path(std::move(out));
    }
    if (k == 0) return std::unexpected("no existing ancestor");
  }
}

bool starts_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& base) {
  if (base.size() > path.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (path[i] != base[i]) return false;
  return true;
}

}  // namespace

std::expected<fs::path, ToolError> jail_path(std::string_view path, const std::optional<std::string>& workspace_root,
                                             bool elevated) {
  const bool absolute = !path.empty() && path[0] == '/';
  if (elevated) {
    if (absolute || !workspace_root) return fs::path(path);
    return fs::path(*workspace_root) / fs::path(path);
  }
  if (!workspace_root) return escape(std::string(kNeedsRoot));

  // Joined as text: a path object would split a long path into as many
  // component objects as it has components.
  std::string candidate(absolute ? std::string_view() : std::string_view(*workspace_root));
  if (!absolute && !candidate.empty() && !candidate.ends_with('/')) candidate += '/';
  candidate += path;
  Parts normal;
  normal.absolute = !candidate.empty() && candidate[0] == '/';
  for (size_t i = 0; i <= candidate.size();) {
    size_t j = candidate.find('/', i);
    if (j == std::string::npos) j = candidate.size();
    std::string_view c(candidate.data() + i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (normal.names.empty()) return escape("Path escapes workspace root: " + util::lossy_utf8(path));
      normal.names.pop_back();
      continue;
    }
    normal.names.emplace_back(c);
  }

  auto resolved = resolve(normal);
  if (!resolved) return escape("Path resolution failed: " + util::lossy_utf8(resolved.error()));
  auto root = canonical(*workspace_root);
  if (!root) return escape("workspace_root canonicalize failed: " + root.error());
  if (!starts_with(components(resolved->native()), components(root->native())))
    return escape("Resolved path " + text_of(*resolved) + " is outside workspace_root " + text_of(*root));
  return std::move(*resolved);
}

bool is_within(const fs::path& path, const fs::path& base) {
  return starts_with(components(path.native()), components(base.native()));
}

fs::path canonical_or_given(std::string_view root) {
  auto c = canonical(std::string(root));
  return c ? *c : fs::path(root);
}

fs::path relative_to(const fs::path& path, const fs::path& base) {
  auto pc = components(path.native());
  auto bc = components(base.native());
  if (!starts_with(pc, bc)) return path;
  std::string rest;
  for (size_t i = bc.size(); i < pc.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return fs::path(std::move(rest));
}

fs::path relative_to_root(const fs::path& path, std::string_view root) {
  return relative_to(path, canonical_or_given(root));
}

const std::vector<glob_match::Pattern>& sensitive_patterns() {
  // Built once, read concurrently afterwards; never freed.
  static const auto* const SENSITIVE_PATTERNS = [] {
    auto* set = new std::vector<glob_match::Pattern>;
    for (auto g : kSensitiveGlobs) {
      auto p = glob_match::compile(g);
      if (!p) throw std::logic_error("SENSITIVE_PATTERNS build: bad glob " + util::quoted(g) + ": " + p.error());
      set->push_back(std::move(*p));
    }
    return set;
  }();
  return *SENSITIVE_PATTERNS;
}

bool is_sensitive(std::string_view relative_path) {
  for (const auto& p : sensitive_patterns())
    if (glob_match::matches(p, relative_path)) return true;
  return false;
}

Checked check_sensitive(const fs::path& relative_path, bool skip) {
  if (skip || !is_sensitive(relative_path.native())) return {};
  return std::unexpected(
      ToolError::refused(RefusalKind::SensitiveFile,
                         text_of(relative_path) + " is in the sensitive-file patterns list — grant fs_full to allow."));
}

std::expected<fs::path, ToolError> checked_path(std::string_view path, const std::optional<std::string>& workspace_root,
                                                bool elevated) {
  auto resolved = jail_path(path, workspace_root, elevated);
  if (!resolved || !workspace_root) return resolved;
  if (auto ok = check_sensitive(relative_to_root(*resolved, *workspace_root), elevated); !ok)
    return std::unexpected(std::move(ok.error()));
  return resolved;
}

// ---- opening beneath the root ----

namespace {

// openat2 with `resolve`; -1 with errno as the call left it.
int openat2_call(int dir_fd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  long rc;
  int tries = 0;
  do {
    rc = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
  } while (rc < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 64)));
  return static_cast<int>(rc);
}

// Whether this kernel (and any filter around the process) lets openat2 run.
bool have_openat2() {
  static const bool have = [] {
    int fd = openat2_call(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    return errno != ENOSYS && errno != EPERM;
  }();
  return have && !walk_only();
}

// The walk: every component opened from the one before with O_NOFOLLOW; a
// folder on the way that is a link fails with ELOOP. `absolute` paths start at "/".
std::expected<util::Fd, int> walk_no_links(int dir_fd, std::string_view path, int flags, mode_t mode,
                                           util::Deadline lease_deadline) {
  std::vector<std::string> names;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::unexpected(EXDEV);
    names.emplace_back(c);
  }
  util::Fd owned;
  int cur = dir_fd;
  if (!path.empty() && path[0] == '/') {
    auto top = util::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!top) return std::unexpected(top.error());
    owned = std::move(*top);
    cur = owned.get();
  }
  for (size_t k = 0; k + 1 < names.size(); ++k) {
    auto next = util::open_at(cur, names[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!next) return std::unexpected(next.error());
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    owned = std::move(*next);
    cur = owned.get();
  }
  const char* last = names.empty() ? "." : names.back().c_str();
  auto fd = util::open_at(cur, last, flags | O_NOFOLLOW | O_CLOEXEC, mode, lease_deadline);
  if (!fd) {
    // O_DIRECTORY meets a final link as "not a folder"; openat2 says ELOOP.
    int err = fd.error();
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(cur, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return std::unexpected(err);
  }
  if (flags & O_PATH) {  // O_PATH | O_NOFOLLOW opens a link itself
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return fd;
}

std::expected<util::Fd, int> open_no_links(int dir_fd, std::string_view path, int flags, mode_t mode, bool beneath,
                                           util::Deadline lease_deadline = {}) {
  if (beneath && !path.empty() && path[0] == '/') return std::unexpected(EXDEV);
  if (!have_openat2()) return walk_no_links(dir_fd, path, flags, mode, lease_deadline);
  const std::string text = path.empty() ? std::string(".") : std::string(path);
  auto once = [&]() -> std::expected<util::Fd, int> {
    int fd = openat2_call(dir_fd, text.c_str(), flags | O_CLOEXEC, mode,
                          RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0));
    if (fd < 0) return std::unexpected(errno);
    return util::Fd(fd);
  };
  if ((flags & O_NONBLOCK) == 0) return once();  // a blocking open waits for a lease itself
  return util::open_through_lease(once, lease_deadline);
}

// The canonical root, opened without following a link (a root swapped since
// the check fails), and `resolved` relative to it.
struct Beneath {
  util::Fd root;
  std::string rest;
};

std::expected<Beneath, int> beneath_root(const fs::path& resolved, const std::string& workspace_root) {
  char buf[PATH_MAX];
  if (::realpath(workspace_root.c_str(), buf) == nullptr) return std::unexpected(errno);
  const fs::path root(buf);
  if (!is_within(resolved, root)) return std::unexpected(EXDEV);
  auto fd = open_no_links(AT_FDCWD, root.native(), O_PATH | O_DIRECTORY, 0, false);
  if (!fd) return std::unexpected(fd.error());
  return Beneath{std::move(*fd), relative_to(resolved, root).native()};
}

}  // namespace

bool& walk_only() {
  static bool walk = false;
  return walk;
}

std::expected<util::Fd, int> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode,
                                          util::Deadline lease_deadline) {
  return open_no_links(dir_fd, relative, flags, mode, true, lease_deadline);
}

std::expected<util::Fd, int> open_jailed(const fs::path& resolved, const std::optional<std::string>& workspace_root,
                                         bool elevated, int flags, mode_t mode, util::Deadline lease_deadline) {
  if (elevated || !workspace_root) {
    return util::open_at(AT_FDCWD, resolved.c_str(), flags | O_CLOEXEC, mode, lease_deadline);
  }
  auto b = beneath_root(resolved, *workspace_root);
  if (!b) return std::unexpected(b.error());
  return open_beneath(b->root.get(), b->rest, flags, mode, lease_deadline);
}

std::expected<void, int> create_dirs_jailed(const fs::path& dir, const std::optional<std::string>& workspace_root,
                                            bool elevated) {
  if (elevated || !workspace_root) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
  }
  auto b = beneath_root(dir, *workspace_root);
  if (!b) return std::unexpected(b.error());
  util::Fd cur = std::move(b->root);
  std::string_view rest = b->rest;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string name(rest.substr(i, j - i));
    i = j + 1;
    if (name.empty()) continue;
    auto next = open_beneath(cur.get(), name, O_PATH | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = open_beneath(cur.get(), name, O_PATH | O_DIRECTORY);
    }
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return {};
}

fs::path settings_path(std::string_view home) { return fs::path(home) / std::string(kSettingsRel); }

namespace {
bool shell_free() {
  // Without an absolute HOME the settings path would be relative to our
  // working folder, which whoever controls that folder could fill in.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  auto text = util::read_file(settings_path(home));
  if (!text || !util::is_valid_utf8(*text)) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto it = doc.find("shell_free");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

Checked check_command(bool elevated, bool builtin) {
  if (elevated || builtin || shell_free()) return {};
  return std::unexpected(ToolError::refused(RefusalKind::SandboxCommandNotAllowed, std::string(kShellRefused)));
}

}  // namespace tools::sandbox
