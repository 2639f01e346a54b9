// The three reading tools over the Codex session store. Each takes the call's
// argument object (read leniently: wrong JSON types count as absent), blocks
// on file reads, and returns its result record as JSON or a ToolError.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/types.h"
#include "util/fd.h"

namespace tools::codex {

// `codex_list_sessions`: `limit`, `cwd_filter`, `query`, `after`.
tools::ToolResult list(const tools::json& args);

// `codex_read_history`: `session_id` or `rollout_path`, `max_items`, `max_bytes`.
tools::ToolResult read_history(const tools::json& args);

// `codex_read_generated_images`: `session_id`, `since_ms`, `max_images`, `max_total_bytes`.
tools::ToolResult read_generated_images(const tools::json& args);

// One conversation item of a rollout file.
struct HistoryItem {
  std::string kind;  // "message", "tool_call" or "tool_output"
  std::optional<std::string> role;
  std::string text;
  std::optional<std::string> name;
  std::string arguments;
  std::string output;
};
tools::json to_json(const HistoryItem& item);

// The item a parsed rollout line stands for, if any.
std::optional<HistoryItem> flatten_rollout_line(const tools::json& line);

// The item one line of a rollout file (without its line feed) stands for, if
// any. A line that does not parse, or nests deeper than util::kMaxJsonDepth,
// stands for nothing.
std::optional<HistoryItem> read_rollout_line(std::string_view line);

// The newest items of an open rollout file, read from its end in chunks of
// 4 MiB at most, `max_bytes` in all; `shown` names the file in errors.
struct RolloutTail {
  std::deque<HistoryItem> items;  // file order
  bool truncated = false;         // part of the file before the items was not examined
  uint64_t bytes_read = 0;
};
std::expected<RolloutTail, tools::ToolError> read_rollout_tail(int fd, const std::filesystem::path& shown,
                                                               uint64_t max_items, uint64_t max_bytes);

// The sessions folder as the rollout readers check paths against it and open
// files beneath it: its real path, and the folder itself, opened.
struct SessionsRoot {
  std::filesystem::path real;
  util::Fd dir;
};
// None when `sessions` cannot be resolved or opened.
std::optional<SessionsRoot> open_sessions_root(const std::filesystem::path& sessions);
// Opens the rollout file at `real`, a real path inside `root` (as
// codex_service::rollout_inside gives it), beneath the sessions folder one
// folder at a time and never through a link: a folder swapped for a link
// since the check fails (ELOOP) instead of leading out of the store. Only a
// regular file opens; the descriptor or the errno, as open_store_file's.
std::expected<util::Fd, int> open_rollout(const std::filesystem::path& real, const SessionsRoot& root);

}  // namespace tools::codex
