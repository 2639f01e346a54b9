#include "tools/dispatch/dispatch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/codex/handlers.h"
#include "tools/cua/dispatch/direct.h"
#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/dispatch/web.h"
#include "tools/cua/remote/remote.h"
#include "tools/handlers/args.h"
#include "tools/handlers/dirs.h"
#include "tools/handlers/files.h"
#include "tools/handlers/git.h"
#include "tools/handlers/proc_registry.h"
#include "tools/handlers/shell.h"
#include "tools/handlers/web.h"
#include "util/text.h"

namespace tools {
namespace {

constexpr std::string_view kTaskFailed = "background task failed";

// Returns its arguments and never looks at the root.
ToolResult echo(const json& args, const ToolContext&) {
  json out = json::object();
  out["echo"] = args;
  return out;
}

// The one table of tools. Adding a tool means adding its row here.
constexpr auto kHandlers = std::to_array<ToolRow>({
    {"echo", &echo, Root::unread},
    {"read_file", &handlers::read_file},
    {"write_file", &handlers::write_file},
    {"edit_file", &handlers::edit_file},
    {"list_dir", &handlers::list_dir},
    {"browse_directory", &handlers::browse_directory},
    {"glob", &handlers::glob},
    {"grep", &handlers::grep},
    {"shell_exec", &handlers::shell_exec},
    {"bash", &handlers::shell_exec},
    {"bash_persistent", &handlers::bash_persistent},
    {"bash_tail", &handlers::bash_tail},
    {"bash_kill", &handlers::bash_kill},
    {"bash_list", &handlers::bash_list},
    {"git_status", &handlers::git_status},
    {"git_diff", &handlers::git_diff},
    {"git_log", &handlers::git_log},
    {"git_branch", &handlers::git_branch},
    {"git_checkout", &handlers::git_checkout},
    {"git_commit", &handlers::git_commit},
    {"web_fetch", &handlers::web_fetch},
    {"codex_list_sessions", &codex::codex_list_sessions},
    {"codex_read_history", &codex::codex_read_history},
    {"codex_read_generated_images", &codex::codex_read_generated_images},
    {"codex_detect", &codex::codex_detect},
    {"codex_resume", &codex::codex_resume},
    {"mac:app_state", &cua::dispatch::app_state},
    {"mac:act", &cua::dispatch::act},
    {"mac:web_tabs", &cua::dispatch::web_tabs},
    {"mac:web_read", &cua::dispatch::web_read},
    {"mac:web_act", &cua::dispatch::web_act},
    {"mac:applescript", &cua::dispatch::applescript},
    {"mac:list_apps", &cua::dispatch::list_apps},
    {"mac:apps", &cua::dispatch::apps_list},
    {"mac:focus_app", &cua::dispatch::focus_app},
    {"mac:ax_tree", &cua::dispatch::ax_tree},
    {"mac:ax_click", &cua::dispatch::ax_click},
    {"mac:ax_set_value", &cua::dispatch::ax_set_value},
    {"mac:screenshot", &cua::dispatch::screenshot},
    {"mac:click_xy", &cua::dispatch::click_xy},
    {"mac:type_text", &cua::dispatch::type_text},
    {"mac:key", &cua::dispatch::key},
    {"mac:remote_start", &cua::remote::start},
    {"mac:remote_stop", &cua::remote::stop},
});

// Two rows with one name would leave the second unreachable; the length bounds feed find_tool's
// pre-check, so they follow the table instead of being written down twice.
consteval bool names_unique() {
  for (size_t i = 0; i < kHandlers.size(); ++i)
    for (size_t j = i + 1; j < kHandlers.size(); ++j)
      if (kHandlers[i].name == kHandlers[j].name) return false;
  return true;
}
static_assert(names_unique(), "two rows of the tool table share a name");

constexpr size_t kShortestName =
    std::ranges::min(kHandlers, {}, [](const ToolRow& e) { return e.name.size(); }).name.size();
constexpr size_t kLongestName =
    std::ranges::max(kHandlers, {}, [](const ToolRow& e) { return e.name.size(); }).name.size();

const ToolRow* find_row(std::span<const ToolRow> table, std::string_view tool) {
  for (const auto& e : table)
    if (e.name.size() == tool.size() && e.name == tool) return &e;
  return nullptr;
}

}  // namespace

const ToolRow* find_tool(std::string_view tool) {
  // A name of a length no row has is unknown without a scan.
  if (tool.size() < kShortestName || tool.size() > kLongestName) return nullptr;
  return find_row(kHandlers, tool);
}

bool completes_at_once(std::string_view tool) {
  // An unknown tool is answered at once too: with its refusal.
  const ToolRow* e = find_tool(tool);
  return e == nullptr || e->at_once != nullptr;
}

namespace {

// A NUL in the root is refused for every tool that looks at it.
ToolResult check_root(const ToolRow& row, const ToolContext& ctx) {
  if (ctx.workspace_root && row.root == Root::read)
    if (auto ok = handlers::no_nul(*ctx.workspace_root, "workspace_root"); !ok)
      return std::unexpected(std::move(ok.error()));
  return json();
}

ToolResult unknown_tool(std::string_view tool) {
  return failed(
      "Unknown tool " + util::quoted(tool) +
      " — sidecar implements: "
      "read_file/write_file/edit_file/list_dir/glob/grep/shell_exec/bash_persistent/bash_tail/bash_kill/bash_list/"
      "git_*/web_fetch/codex_detect/codex_list_sessions/codex_read_history/codex_read_generated_images/codex_resume/"
      "mac:*");
}

std::optional<Dispatched> answer_at_once(const ToolRow* row, std::string_view tool, const json& args,
                                         const ToolContext& ctx) {
  if (row && !row->at_once) return std::nullopt;
  ToolResult outcome = row ? check_root(*row, ctx) : unknown_tool(tool);
  if (outcome) {
    try {
      outcome = row->at_once(args, ctx);
    } catch (const std::exception&) {
      // Memory ran out: the call is still answered.
      outcome = failed(std::string(kTaskFailed));
    }
  }
  return to_dispatched(tool, std::move(outcome));
}

}  // namespace

boost::asio::awaitable<ToolResult> run_handler(json args, std::string_view tool, const ToolContext& ctx) {
  const ToolRow* row = find_tool(tool);
  if (!row) co_return unknown_tool(tool);
  if (auto ok = check_root(*row, ctx); !ok) co_return ok;
  if (row->at_once) co_return row->at_once(args, ctx);
  co_return co_await row->handler(std::move(args), ctx);
}

std::optional<Dispatched> dispatch_at_once(std::string_view tool, const json& args, std::string_view permission_mode,
                                           std::optional<std::string> workspace_root, uint64_t timeout_ms) {
  return answer_at_once(find_tool(tool), tool, args,
                        make_context(permission_mode, std::move(workspace_root), timeout_ms));
}

std::optional<Dispatched> dispatch_at_once(std::span<const ToolRow> table, std::string_view tool, const json& args,
                                           std::string_view permission_mode, std::optional<std::string> workspace_root,
                                           uint64_t timeout_ms) {
  return answer_at_once(find_row(table, tool), tool, args,
                        make_context(permission_mode, std::move(workspace_root), timeout_ms));
}

boost::asio::awaitable<Dispatched> dispatch(std::string tool, json args, std::string permission_mode,
                                            std::optional<std::string> workspace_root, uint64_t timeout_ms) {
  ToolContext ctx = make_context(permission_mode, std::move(workspace_root), timeout_ms);
  ToolResult outcome;
  try {
    outcome = co_await run_handler(std::move(args), tool, ctx);
  } catch (const std::exception&) {
    // A handler's await that threw (the blocking pool could start no thread,
    // memory ran out): the call is still answered, and the runtime goes on.
    outcome = failed(std::string(kTaskFailed));
  }
  co_return to_dispatched(tool, std::move(outcome));
}

}  // namespace tools
