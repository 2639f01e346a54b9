// The low-level `mac:` tools: AppleScript runs, app lists and focusing,
// accessibility trees by path, display screenshots and synthetic input.
// None of them passes the computer-use gate or the Esc stop; each checks at
// most the one macOS permission its operation needs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "tools/core/types.h"
#include "tools/cua/ax.h"

namespace tools::cua::dispatch {

// The deepest tree "mac:ax_tree" walks in one call.
inline constexpr uint32_t kMaxAxDepth = 6;

// A pid (JSON integer, or a decimal text) or a running app's bundle id.
boost::asio::awaitable<std::expected<int32_t, ToolError>> resolve_pid(json target);
// Not trusted → "missing_tcc:accessibility"; anything else its own text.
ToolError map_ax_err(const ax::AxError& e);

boost::asio::awaitable<ToolResult> applescript(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> list_apps(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> apps_list(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> focus_app(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> ax_tree(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> ax_click(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> ax_set_value(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> screenshot(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> click_xy(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> type_text(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> key(json args, const ToolContext& ctx);

}  // namespace tools::cua::dispatch
