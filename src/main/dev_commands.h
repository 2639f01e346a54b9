// Developer commands: thin roads from a subcommand to one service, with fixed reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "main/cli.h"
#include "tools/core/types.h"

namespace app {

// `test-tool`: one tool call in this process, elevated, printed as one JSON line.
// 0 ok, 1 failed / timed out / invalid arguments, 2 arguments not JSON, 3 a grant is needed;
// 1 also when the line could not be written.
boost::asio::awaitable<int> test_tool(cli::TestTool cmd);

// The line `test-tool` prints for a dispatched call (without the line feed) and its exit code.
struct ToolReport {
  std::string line;
  int code = 0;
};
ToolReport report_tool_outcome(tools::Dispatched outcome, const std::optional<std::filesystem::path>& shot_out);

// The computer-use smoke tests: one service each, fixed reports.
// 0 success, 1 the service failed or the report could not be written, 2 an argument value was rejected.
int test_screenshot(const cli::TestScreenshot& cmd);
boost::asio::awaitable<int> test_applescript(cli::TestApplescript cmd);
boost::asio::awaitable<int> test_list_apps();
boost::asio::awaitable<int> test_focus_app(cli::TestFocusApp cmd);
int test_click(const cli::TestClick& cmd);
int test_type(const cli::TestType& cmd);
int test_key(const cli::TestKey& cmd);
boost::asio::awaitable<int> test_ax_tree(cli::TestAxTree cmd);
boost::asio::awaitable<int> test_ax_click(cli::TestAxClick cmd);
boost::asio::awaitable<int> test_ax_set(cli::TestAxSet cmd);

// A pid as typed, or the first running app with exactly this bundle id;
// otherwise the exit code after the reason was printed.
boost::asio::awaitable<std::expected<int32_t, int>> resolve_target_pid(std::string target);

// "0x24"/"0X24" hexadecimal, else decimal; the error is the line to print.
std::expected<uint16_t, std::string> parse_keycode(std::string_view text);

}  // namespace app
