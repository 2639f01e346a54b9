// The computer-use tool entry: the gates every high-level `mac:` tool passes
// (computer-use gate, the user's Esc stop, argument reading), the grant
// list, and the time-limited wait for work on the blocking pool; plus the
// handlers of mac:app_state and mac:act.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/types.h"
#include "tools/cua/args.h"

namespace tools::cua::dispatch {

struct Timings {
  std::chrono::milliseconds app_limit{30'000};      // mac:app_state, mac:act
  std::chrono::milliseconds browser_limit{75'000};  // mac:web_tabs, mac:web_read, mac:web_act
};
// Tests may shrink these before use.
Timings& timings();

// Passes when the call is elevated or "_granted" lists "computer_use".
std::expected<void, ToolError> allowed(const json& args, const ToolContext& ctx);
// The text elements of "_granted", in order; empty when there is no such list.
std::vector<std::string> granted(const json& args);

// Reads record R; a misfit is an invalid-arguments refusal "<tool>: <reader's text>".
template <class R>
std::expected<R, ToolError> parse(std::string_view tool, const json& args) {
  auto r = args::read<R>(args);
  if (!r) return std::unexpected(ToolError::invalid_args(std::string(tool) + ": " + r.error()));
  return std::move(*r);
}

// Work for the blocking pool.
using Job = std::move_only_function<ToolResult()>;

// Starts `job` on the blocking pool and waits for it at most `limit`. Past
// the limit the call fails with the "app_timeout" text; the job runs on and
// its outcome is dropped. A job that throws fails with
// "computer use task failed: …".
boost::asio::awaitable<ToolResult> within_for(std::chrono::milliseconds limit, Job job);
// within_for with the app-tool limit.
boost::asio::awaitable<ToolResult> within(Job job);

// The blocking bodies of the two app tools.
ToolResult app_state_work(const args::LookArgs& look);
ToolResult act_work(const args::ActWire& wire, const std::vector<std::string>& grants);

// Handlers of the tool table.
boost::asio::awaitable<ToolResult> app_state(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> act(json args, const ToolContext& ctx);

}  // namespace tools::cua::dispatch
