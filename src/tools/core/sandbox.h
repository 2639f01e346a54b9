// What a sandboxed tool call may touch: the workspace jail, the sensitive-file
// list and the shell gate. Elevated ("yolo") calls pass all three.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/glob_match.h"
#include "tools/core/types.h"
#include "util/fd.h"

// The folder is tools/core/, the namespace tools::sandbox: the tools' basics keep their short names.
namespace tools::sandbox {

using Checked = std::expected<void, ToolError>;

// Resolves `path` for a call confined to `workspace_root`. Elevated: joined to
// the root when relative, nothing resolved. Otherwise normalised, resolved
// through symbolic links (a missing tail through its nearest existing
// ancestor) and refused (SandboxPathEscape) when it leaves the root.
std::expected<std::filesystem::path, ToolError> jail_path(std::string_view path,
                                                          const std::optional<std::string>& workspace_root,
                                                          bool elevated);

// `path` with the (canonical, else as given) root stripped, component by
// component; the path unchanged when it does not lie under the root.
std::filesystem::path relative_to_root(const std::filesystem::path& path, std::string_view root);
// The same with the base already resolved, for callers that strip many paths.
std::filesystem::path relative_to(const std::filesystem::path& path, const std::filesystem::path& base);
// True when `path` is `base` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);
// The root as relative_to_root uses it: canonical when that works, else as given.
std::filesystem::path canonical_or_given(std::string_view root);

// Opening what jail_path resolved. An elevated call opens the path as it
// stands, links followed. A sandboxed call opens it beneath the workspace root
// without following any link: the check and the open are two steps, and a
// file or folder swapped for a link in between fails (ELOOP; EXDEV when the
// path no longer lies under the root) instead of leading out of the root.
// `flags` and `mode` as for open(2), O_CLOEXEC added; with O_NONBLOCK a file
// under a lease is waited for until `lease_deadline`, as util::open_at waits.
// The descriptor, or the errno.
std::expected<util::Fd, int> open_jailed(const std::filesystem::path& resolved,
                                         const std::optional<std::string>& workspace_root, bool elevated, int flags,
                                         mode_t mode = 0, util::Deadline lease_deadline = {});
// Creates the folder `dir` that jail_path resolved and its missing ancestors;
// sandboxed, one at a time beneath the root, never through a link. The errno.
std::expected<void, int> create_dirs_jailed(const std::filesystem::path& dir,
                                            const std::optional<std::string>& workspace_root, bool elevated);
// Opens `relative` below the folder `dir_fd` without following any link:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel
// lacks it, a walk of one component at a time with O_NOFOLLOW. An empty
// `relative` opens the folder itself; a ".." component or an absolute path
// fails with EXDEV. A lease is waited for as open_jailed waits.
std::expected<util::Fd, int> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0,
                                          util::Deadline lease_deadline = {});
// Tests: set (before any call) to walk as on a kernel without openat2.
bool& walk_only();

// The sensitive-file globs, in order.
const std::vector<glob_match::Pattern>& sensitive_patterns();
// True when the (root-relative) path text matches any sensitive glob.
bool is_sensitive(std::string_view relative_path);
// Refuses (SensitiveFile) a sensitive path unless `skip`.
Checked check_sensitive(const std::filesystem::path& relative_path, bool skip);

// The path check of the tools that honour the sensitive list: jail_path, then
// (only with a root) check_sensitive of the path relative to the root.
std::expected<std::filesystem::path, ToolError> checked_path(std::string_view path,
                                                             const std::optional<std::string>& workspace_root,
                                                             bool elevated);

// The desktop app's settings file under `home`.
std::filesystem::path settings_path(std::string_view home);
// The shell gate: passes elevated or builtin calls; otherwise passes only when
// the settings file says "shell_free": true. Read afresh on every call.
Checked check_command(bool elevated, bool builtin);

}  // namespace tools::sandbox
