// Handlers of the three browser tools: the gated path of the computer-use
// entry (gate, Esc stop, arguments) with the browser-tool time limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/core/types.h"

// In tools::cua::dispatch beside the Mac tools' entries (dispatch/dispatch.h): the tool table finds every computer-use
// entry there.
namespace tools::cua::dispatch {

boost::asio::awaitable<ToolResult> web_tabs(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> web_read(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> web_act(json args, const ToolContext& ctx);

}  // namespace tools::cua::dispatch
