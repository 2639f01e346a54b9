#include "main/dev_commands.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "tools/mod.h"
#include "util/base64.h"
#include "util/json.h"

namespace app {
namespace {

constexpr uint64_t kTestToolTimeoutMs = 60000;

void print_line(FILE* f, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

// Keeps a screenshot's bytes out of the terminal: they go to `shot_out` when
// given, and the printed result shows only their size.
void take_screenshot_out(tools::json& result, const std::optional<std::filesystem::path>& shot_out) {
  if (!result.is_object()) return;
  auto shot = result.find("screenshot");
  if (shot == result.end() || !shot->is_object()) return;
  auto b64 = shot->find("image_b64");
  if (b64 == shot->end() || !b64->is_string()) return;
  std::string bytes = util::base64::decode(b64->get_ref<const std::string&>()).value_or(std::string());
  if (shot_out) {
    std::ofstream out(*shot_out, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));  // a failed write is not reported
  }
  *b64 = "<" + std::to_string(bytes.size()) + " bytes>";
}

}  // namespace

boost::asio::awaitable<int> test_tool(cli::TestTool cmd) {
  tools::json args;
  try {
    args = tools::json::parse(cmd.args);
  } catch (const tools::json::exception& e) {
    print_line(stderr, "args aren't JSON: " + util::json_error_text(e));
    co_return 2;
  }

  tools::Dispatched outcome =
      co_await tools::dispatch(cmd.tool, std::move(args), "yolo", std::nullopt, kTestToolTimeoutMs);

  if (cmd.wait_secs > 0) {
    // Background work the tool started keeps running meanwhile.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    constexpr uint64_t kLongest = 100ULL * 365 * 24 * 3600;
    timer.expires_after(std::chrono::seconds(std::min(cmd.wait_secs, kLongest)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  ToolReport report = report_tool_outcome(std::move(outcome), cmd.shot_out);
  print_line(stdout, report.line);
  co_return report.code;
}

ToolReport report_tool_outcome(tools::Dispatched outcome, const std::optional<std::filesystem::path>& shot_out) {
  if (auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&outcome.v)) {
    tools::json line = tools::json::object();
    line["permission_required"] = grant->suggested_grant;
    line["reason"] = grant->reason;
    return {util::dump(line), 3};
  }
  auto& done = std::get<tools::Dispatched::Done>(outcome.v);
  if (done.result) take_screenshot_out(*done.result, shot_out);
  tools::json line = tools::json::object();
  line["error"] = done.error ? tools::json(*done.error) : tools::json(nullptr);
  line["ok"] = done.ok;
  line["result"] = done.result ? std::move(*done.result) : tools::json(nullptr);
  return {util::dump(line), done.ok ? 0 : 1};
}

}  // namespace app
