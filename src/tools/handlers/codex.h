// Tool handlers over the Codex session store. The readers block on file
// reads, so they run on the blocking pool, without the call's time limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/types.h"

namespace tools::handlers {

boost::asio::awaitable<ToolResult> codex_list_sessions(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> codex_read_history(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> codex_read_generated_images(json args, const ToolContext& ctx);

}  // namespace tools::handlers
