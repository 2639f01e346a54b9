#include "tools/handlers/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "tools/core/glob_match.h"
#include "tools/core/sandbox.h"
#include "tools/handlers/args.h"
#include "tools/handlers/pool.h"
#include "util/child.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/text.h"

namespace tools::handlers {

void listing_order(std::vector<BrowseEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(util::lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool ga = entries[a.second].is_git, gb = entries[b.second].is_git;
    if (ga != gb) return ga;
    return a.first < b.first;  // std::string compares bytes as unsigned char
  });
  std::vector<BrowseEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

namespace fs = std::filesystem;
namespace {

constexpr size_t kListDirCap = 1000;
constexpr size_t kBrowseCap = 500;
constexpr size_t kGlobCap = 5000;

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// "a" joined with "b" the way paths join: no doubled "/".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::expected<fs::path, std::string> canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(util::os_error_text(errno));
  return fs::path(buf);
}

}  // namespace

// ---- list_dir ----

boost::asio::awaitable<ToolResult> list_dir(json args, const ToolContext& ctx) {
  const std::string path = opt_string(args, "path").value_or(".");
  if (auto ok = no_nul(path, "path"); !ok) co_return std::unexpected(std::move(ok.error()));
  auto resolved = co_await jail_on_pool(path, ctx, false);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto job = [dir = *resolved, path, root = ctx.workspace_root,
              elevated = ctx.elevated]() -> std::expected<json, std::string> {
    // Sandboxed, the folder is opened beneath the root without following a
    // link: one swapped for a link since the check is not listed.
    auto fd = sandbox::open_jailed(dir, root, elevated, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected("list_dir(" + path + "): " + util::os_error_text(fd.error()));
    auto d = util::open_dir(std::move(*fd));
    if (!d) return std::unexpected("list_dir(" + path + "): " + util::os_error_text(d.error()));
    json entries = json::array();
    while (entries.size() < kListDirCap) {
      errno = 0;
      dirent* e = ::readdir(d->get());
      if (e == nullptr) {
        if (errno != 0) return std::unexpected("list_dir read entry: " + util::os_error_text(errno));
        break;
      }
      if (dot_or_dotdot(e->d_name)) continue;
      struct stat st {};
      bool ok = ::fstatat(d->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      json entry = json::object();
      entry["name"] = util::lossy_utf8(e->d_name);
      entry["is_dir"] = ok && S_ISDIR(st.st_mode);
      entry["size"] = ok ? static_cast<uint64_t>(st.st_size) : 0;
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  auto listed = co_await on_pool(std::move(job));
  if (!listed) co_return failed(listed.error());
  json out = json::object();
  out["path"] = text_of(*resolved);
  out["entries"] = std::move(*listed);
  co_return out;
}

// ---- browse_directory ----

std::expected<fs::path, ToolError> browse_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(ToolError::failed("HOME env not set — can't resolve user home"));
  return fs::path(home);
}

std::expected<fs::path, ToolError> browse_resolve(const std::optional<std::string>& path) {
  auto home = browse_home();
  if (!home) return home;
  fs::path candidate;
  if (!path || path->empty() || *path == "~")
    candidate = *home;
  else if (path->starts_with("~/"))
    candidate = *home / path->substr(2);  // an absolute rest replaces HOME
  else
    candidate = *path;
  auto folder = canonical(candidate.native());
  if (!folder)
    return std::unexpected(ToolError::failed("browse_directory(" + text_of(candidate) + "): " + folder.error()));
  auto home_c = canonical(home->native());
  if (!home_c) return std::unexpected(ToolError::failed("HOME unreadable: " + home_c.error()));
  if (!sandbox::is_within(*folder, *home_c))
    return std::unexpected(
        ToolError::invalid_args("browse_directory: path " + text_of(*folder) + " is outside the user home tree"));
  return std::move(*folder);
}

bool browse_is_hidden_or_sensitive(std::string_view name) {
  if (name.empty() || name[0] == '.') return true;
  for (std::string_view s : {"Music", "Movies", "Public", "Library", "Pictures", "Applications"})
    if (name == s) return true;
  return false;
}

boost::asio::awaitable<ToolResult> browse_directory(json args, const ToolContext&) {
  auto path = opt_string(args, "path");
  if (path)
    if (auto ok = no_nul(*path, "path"); !ok) co_return std::unexpected(std::move(ok.error()));
  auto resolve = [path] { return browse_resolve(path); };
  auto resolved = co_await runtime::try_blocking(std::move(resolve));
  if (!resolved) co_return std::unexpected(ToolError::failed("browse_directory stat: background task failed"));
  auto folder = std::move(*resolved);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  struct Listing {
    std::vector<BrowseEntry> entries;
    bool truncated = false;
  };
  auto job = [dir = *folder]() -> std::expected<Listing, ToolError> {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(ToolError::failed("browse_directory stat: " + util::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(ToolError::invalid_args("browse_directory: " + text_of(dir) + " is not a directory"));
    util::Dir d(::opendir(dir.c_str()));
    if (!d) return std::unexpected(ToolError::failed("browse_directory read_dir: " + util::os_error_text(errno)));
    Listing l;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0)
          return std::unexpected(ToolError::failed("browse_directory entry: " + util::os_error_text(errno)));
        break;
      }
      if (dot_or_dotdot(e->d_name)) continue;
      std::string name = util::lossy_utf8(e->d_name);
      if (browse_is_hidden_or_sensitive(name)) continue;
      struct stat own {};
      if (::fstatat(d.fd(), e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(own.st_mode)) continue;
      std::string full = join(dir.native(), e->d_name);
      struct stat git {};
      bool is_git = ::stat(join(full, ".git").c_str(), &git) == 0;
      l.entries.push_back({std::move(name), util::lossy_utf8(full), is_git});
      if (l.entries.size() >= kBrowseCap) {
        l.truncated = true;
        break;
      }
    }
    return l;
  };
  auto listed = co_await runtime::try_blocking(std::move(job));
  if (!listed) co_return std::unexpected(ToolError::failed("browse_directory stat: background task failed"));
  auto listing = std::move(*listed);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  listing_order(listing->entries);

  auto home = browse_home();
  if (!home) co_return std::unexpected(std::move(home.error()));
  json entries = json::array();
  for (auto& e : listing->entries) {
    json o = json::object();
    o["name"] = std::move(e.name);
    o["path"] = std::move(e.path);
    o["is_git"] = e.is_git;
    entries.push_back(std::move(o));
  }
  json out = json::object();
  out["path"] = text_of(*folder);
  out["home"] = text_of(*home);
  out["entries"] = std::move(entries);
  out["truncated"] = listing->truncated;
  co_return out;
}

// ---- glob ----

namespace {

bool skipped_folder(std::string_view name) { return name == "node_modules" || name == "target" || name == ".git"; }

// Walks from `root` as given; each folder's entries are tested before any
// subfolder is entered, and the subfolder found last is entered first.
std::vector<std::string> glob_walk(const std::string& root, const glob_match::Pattern& pattern) {
  std::vector<std::string> matches;
  // Relative paths grow with the walk instead of being stripped per entry:
  // under the canonical root they start empty, otherwise they are the paths.
  const std::string root_rel = sandbox::relative_to(root, sandbox::canonical_or_given(root)).native();
  // A subfolder is opened from the folder it was listed in, never through a
  // link: one swapped for a link since the listing is not entered. The
  // listed folder stays open while its subfolders wait (as deep as the tree).
  struct Folder {
    std::string rel;
    std::shared_ptr<util::Dir> parent;  // none for the root, opened as given
    std::string name;                   // its name in the parent
  };
  std::vector<Folder> stack{{root_rel, nullptr, {}}};
  while (!stack.empty()) {
    Folder f = std::move(stack.back());
    stack.pop_back();
    util::Fd fd(f.parent ? ::openat(f.parent->fd(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) continue;
    auto opened = util::open_dir(std::move(fd));
    if (!opened) continue;
    auto d = std::make_shared<util::Dir>(std::move(*opened));
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d->get());
      if (e == nullptr) break;  // the end, or an unreadable entry: this folder ends
      if (dot_or_dotdot(e->d_name)) continue;
      std::string_view raw(e->d_name);
      if (skipped_folder(raw)) continue;  // lossy decoding leaves these ASCII names as they are
      std::string rel = join(f.rel, raw);
      if (glob_match::matches(pattern, rel)) {
        matches.push_back(util::lossy_utf8(rel));
        if (matches.size() >= kGlobCap) return matches;
      }
      bool is_dir;
      if (e->d_type != DT_UNKNOWN) {
        is_dir = e->d_type == DT_DIR;
      } else {
        struct stat st {};
        is_dir = ::fstatat(d->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) stack.push_back({std::move(rel), d, std::string(raw)});
    }
  }
  return matches;
}

}  // namespace

boost::asio::awaitable<ToolResult> glob(json args, const ToolContext& ctx) {
  auto pattern = arg_string(args, "pattern");
  if (!pattern) co_return std::unexpected(std::move(pattern.error()));
  if (!ctx.workspace_root) co_return invalid_args("glob requires a workspace_root from the dispatcher");
  auto compiled = glob_match::compile(*pattern);
  if (!compiled) co_return invalid_args("invalid glob pattern " + util::quoted(*pattern) + ": " + compiled.error());

  auto job = [root = *ctx.workspace_root, p = std::move(*compiled)] { return glob_walk(root, p); };
  // Unreadable folders are skipped silently; a lost job yields what a walk
  // of nothing yields.
  std::vector<std::string> matches =
      (co_await runtime::try_blocking(std::move(job))).value_or(std::vector<std::string>());
  json out = json::object();
  out["pattern"] = std::move(*pattern);
  out["matches"] = std::move(matches);
  co_return out;
}

// ---- grep ----

namespace {

// rg prints its binary-file notes as "<path>: <note>", without the NUL that
// --null puts after the path of a matching line.
std::optional<size_t> binary_note_at(std::string_view line) {
  size_t best = std::string_view::npos;
  for (std::string_view note : {": binary file matches (", ": WARNING: stopped searching binary file"}) {
    size_t at = line.rfind(note);
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
  }
  if (best == std::string_view::npos) return std::nullopt;
  return best;
}

struct Filtered {
  std::string hits;  // rg's own output form, with the sensitive files' lines left out
  size_t kept = 0;   // records kept
  bool dropped = false;
};

// Takes the output of rg run with --null and leaves out every record of a
// file that the sensitive list refuses (its path relative to the root), then
// puts back the ":" that --null replaced. A path may hold line feeds, so a
// line without a NUL or a binary note is the start of the next record's path.
Filtered drop_sensitive(std::string_view out, const fs::path& root) {
  Filtered f;
  f.hits.reserve(out.size());
  std::string pending, last_path;
  bool last_sensitive = false;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string_view::npos ? out.size() : nl + 1;
    std::string_view line = out.substr(pos, end - pos);
    pos = end;
    size_t split;
    bool match_line;
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
      split = nul, match_line = true;
    } else if (auto note = binary_note_at(line)) {
      split = *note, match_line = false;
    } else {
      pending.append(line);
      continue;
    }
    std::string joined;
    std::string_view rec = line;
    if (!pending.empty()) {
      split += pending.size();
      joined = std::move(pending) + std::string(line);
      pending.clear();
      rec = joined;
    }
    std::string_view path = rec.substr(0, split);
    if (path != last_path) {
      last_path.assign(path);
      last_sensitive = sandbox::is_sensitive(sandbox::relative_to(fs::path(std::string(path)), root).native());
    }
    if (last_sensitive) {
      f.dropped = true;
      continue;
    }
    ++f.kept;
    if (match_line) {
      f.hits.append(path);
      f.hits += ':';
      f.hits.append(rec.substr(split + 1));
    } else {
      f.hits.append(rec);
    }
  }
  f.hits.append(pending);
  return f;
}

}  // namespace

boost::asio::awaitable<ToolResult> grep(json args, const ToolContext& ctx) {
  auto pattern = arg_c_string(args, "pattern");
  if (!pattern) co_return std::unexpected(std::move(pattern.error()));
  const std::string path = opt_string(args, "path").value_or(".");
  if (auto ok = no_nul(path, "path"); !ok) co_return std::unexpected(std::move(ok.error()));
  // A sandboxed search honours the sensitive list like read_file does: a
  // sensitive file named directly is refused, and the lines of sensitive
  // files found in a folder are left out.
  const bool filter = !ctx.elevated && ctx.workspace_root.has_value();
  auto resolved = co_await jail_on_pool(path, ctx, filter);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  util::child::Spec spec;
  spec.program = "rg";
  spec.args = {"--no-heading", "--with-filename", "--line-number", "--max-count=200"};
  if (filter) spec.args.push_back("--null");  // unambiguous paths for the filter
  spec.args.insert(spec.args.end(), {"--", *pattern, resolved->native()});
  spec.in = util::child::Stdio::Null;
  spec.out = util::child::Stdio::Pipe;
  spec.err = util::child::Stdio::Null;  // never reported
  util::child::RunOptions options;
  options.timeout = ctx.timeout;
  options.cap = std::numeric_limits<size_t>::max();
  options.kill_on_timeout = false;  // rg ends on its own once its pipe closes

  auto ran = co_await util::child::run_async(std::move(spec), options);
  if (!ran) co_return failed("rg spawn: " + ran.error().long_text());
  if (ran->timed_out()) co_return std::unexpected(ToolError::timeout());

  std::optional<int> code = ran->status->exit_code();
  std::string hits = std::move(ran->out);
  if (filter) {
    Filtered f = drop_sensitive(hits, sandbox::canonical_or_given(*ctx.workspace_root));
    if (f.dropped && f.kept == 0 && code == 0) code = 1;  // nothing left to report is "no match"
    hits = std::move(f.hits);
  }
  json out = json::object();
  out["pattern"] = std::move(*pattern);
  out["exit_code"] = code ? json(*code) : json(nullptr);
  out["hits"] = util::lossy_utf8(hits);
  co_return out;
}

}  // namespace tools::handlers
