// Tool dispatch: runs one named tool call and maps its outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/types.h"

// The folder is tools/dispatch/, the namespace `tools`: its entry is `tools::dispatch` itself.
namespace tools {

// A handler: arguments by value (it may consume them), the context lent for the call.
using Handler = boost::asio::awaitable<ToolResult> (*)(json args, const ToolContext& ctx);

// The handler for `tool`, or null when the name is unknown.
Handler find_handler(std::string_view tool);

// True when a call of `tool` never waits or blocks: the table's rows marked
// so ("echo"), and names no handler answers. Such calls may run on the caller's own thread.
bool completes_at_once(std::string_view tool);

// `dispatch` for a tool that completes at once, without suspending; its
// outcome is always a result or a failure, never a request for a grant.
DispatchDone dispatch_at_once(std::string_view tool, json args, std::string_view permission_mode,
                              std::optional<std::string> workspace_root, uint64_t timeout_ms);

boost::asio::awaitable<ToolResult> run_handler(json args, std::string_view tool, const ToolContext& ctx);

boost::asio::awaitable<Dispatched> dispatch(std::string tool, json args, std::string permission_mode,
                                            std::optional<std::string> workspace_root, uint64_t timeout_ms);

}  // namespace tools
