// Developer commands: thin roads from a subcommand to one service, with fixed reports.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/cli.h"
#include "tools/types.h"

namespace app {

// `test-tool`: one tool call in this process, elevated, printed as one JSON line.
// 0 ok, 1 failed / timed out / invalid arguments, 2 arguments not JSON, 3 a grant is needed.
boost::asio::awaitable<int> test_tool(cli::TestTool cmd);

// The line `test-tool` prints for a dispatched call (without the line feed) and its exit code.
struct ToolReport {
  std::string line;
  int code = 0;
};
ToolReport report_tool_outcome(tools::Dispatched outcome, const std::optional<std::filesystem::path>& shot_out);

}  // namespace app
