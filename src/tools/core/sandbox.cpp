#include "tools/core/sandbox.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "util/error.h"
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
