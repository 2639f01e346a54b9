// Tool handlers of the Codex CLI. The store readers block on file reads, so
// they run on the blocking pool, without the call's time limit; so does the
// CLI probe of codex_detect. None reads the call context or passes a gate.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/core/types.h"

namespace tools::codex {

boost::asio::awaitable<ToolResult> codex_list_sessions(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> codex_read_history(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> codex_read_generated_images(json args, const ToolContext& ctx);
// The CLI's status; the arguments are ignored. Never fails.
boost::asio::awaitable<ToolResult> codex_detect(json args, const ToolContext& ctx);
// One resumed turn as a registered background child.
boost::asio::awaitable<ToolResult> codex_resume(json args, const ToolContext& ctx);

}  // namespace tools::codex
