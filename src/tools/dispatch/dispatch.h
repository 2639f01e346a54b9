// Tool dispatch: runs one named tool call and maps its outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/core/types.h"

// The folder is tools/dispatch/, the namespace `tools`: its entry is `tools::dispatch` itself.
namespace tools {

// A handler: arguments by value (it may consume them), the context lent for the call.
using Handler = boost::asio::awaitable<ToolResult> (*)(json args, const ToolContext& ctx);
// A handler that never waits or blocks: a plain function, run on the thread that read the call. It
// borrows the arguments, which stay the caller's for a permission request.
using AtOnceHandler = ToolResult (*)(const json& args, const ToolContext& ctx);

// Whether a tool looks at the call's workspace_root. The root becomes a working folder and the base of
// every path, so a NUL in it is refused before the handler runs, unless the tool never looks at it.
enum class Root : bool { read, unread };

// One row of the tool table. The handler's type decides how a call runs: an AtOnceHandler is answered
// where the call is read (`completes_at_once`, `dispatch_at_once`), a Handler on a task of its own.
// Nothing that waits can be marked to run at once.
struct ToolRow {
  std::string_view name;
  Handler handler = nullptr;
  AtOnceHandler at_once = nullptr;
  Root root = Root::read;

  constexpr ToolRow(std::string_view n, Handler h, Root r = Root::read) : name(n), handler(h), root(r) {}
  constexpr ToolRow(std::string_view n, AtOnceHandler h, Root r = Root::read) : name(n), at_once(h), root(r) {}
};

// The row of `tool` in the tool table, or null when the name is unknown.
const ToolRow* find_tool(std::string_view tool);

// True when a call of `tool` never waits or blocks: the table's rows with an
// AtOnceHandler ("echo"), and names no row answers. Such calls may run on the caller's own thread.
bool completes_at_once(std::string_view tool);

// `dispatch` for a tool that completes at once, run with the row's AtOnceHandler without suspending;
// nothing for a tool whose handler waits. An unknown tool is answered with its failure.
std::optional<Dispatched> dispatch_at_once(std::string_view tool, const json& args, std::string_view permission_mode,
                                           std::optional<std::string> workspace_root, uint64_t timeout_ms);
// The same over a table of one's own rows (tests), without the tool table's name-length pre-check.
std::optional<Dispatched> dispatch_at_once(std::span<const ToolRow> table, std::string_view tool, const json& args,
                                           std::string_view permission_mode, std::optional<std::string> workspace_root,
                                           uint64_t timeout_ms);

boost::asio::awaitable<ToolResult> run_handler(json args, std::string_view tool, const ToolContext& ctx);

boost::asio::awaitable<Dispatched> dispatch(std::string tool, json args, std::string permission_mode,
                                            std::optional<std::string> workspace_root, uint64_t timeout_ms);

}  // namespace tools
