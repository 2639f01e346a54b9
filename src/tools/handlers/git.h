// The git tools: git run in the workspace root with argument lists the agent
// builds itself, under the call's time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/types.h"

namespace tools::handlers {

// The identity of commits the agent makes.
inline constexpr std::string_view kGitUserName = "vornik-agent";
inline constexpr std::string_view kGitUserEmail = "agent@vornik-agent.local";

// Runs git with `args` in the workspace root; the result has "args",
// "exit_code", "stderr" and "stdout". A non-zero exit is a result.
boost::asio::awaitable<ToolResult> git_run(std::vector<std::string> args, const ToolContext& ctx);

boost::asio::awaitable<ToolResult> git_status(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> git_diff(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> git_log(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> git_branch(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> git_checkout(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> git_commit(json args, const ToolContext& ctx);

}  // namespace tools::handlers
