#include "tools/cua/dispatch/dispatch.h"

#include <chrono>
#include <exception>
#include <utility>

#include "tools/cua/state/act.h"
#include "tools/cua/state/snapshot.h"
#include "tools/cua/state/state.h"
#include "util/runtime_async.h"

namespace tools::cua::dispatch {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kGateText = "这个话题第一次要用你 Mac 上的 App（看界面、点、打字）";
constexpr std::string_view kTimeoutText =
    "app_timeout: 这个 App 没回应（可能卡住了）。别重复同一步：等一下再看，或告诉用户它卡住了。";

std::string task_failed(std::string_view what) { return "computer use task failed: " + std::string(what); }

// Adds "screenshot", or "screenshot_error" in the error's debug form; a
// failed shot never fails the tool.
void add_shot(json& out, const state::AppHit& app, std::optional<ax::Rect> frame) {
  auto shot = state::shoot(app, frame);
  if (shot) {
    out["screenshot"] = std::move(*shot);
  } else {
    out["screenshot_error"] = shot.error().debug();
  }
}

}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

std::expected<void, ToolError> allowed(const json& args, const ToolContext& ctx) {
  if (ctx.elevated) return {};
  for (const auto& g : granted(args))
    if (g == "computer_use") return {};
  return std::unexpected(ToolError::refused(RefusalKind::ComputerUse, std::string(kGateText)));
}

std::vector<std::string> granted(const json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find("_granted");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& g : *it)
    if (g.is_string()) out.push_back(g.get<std::string>());
  return out;
}

asio::awaitable<ToolResult> within_for(std::chrono::milliseconds limit, Job job) {
  // The job reports its own crash: an abandoned job's outcome goes nowhere.
  auto guarded = [job = std::move(job)]() mutable -> ToolResult {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(ToolError::failed(task_failed(e.what())));
    } catch (...) {
      return std::unexpected(ToolError::failed(task_failed("unknown exception")));
    }
  };
  try {
    // A job the pool cannot run is answered with that failure at once, not after the limit.
    auto done = co_await runtime::spawn_blocking_within(limit, std::move(guarded));
    if (!done) co_return std::unexpected(ToolError::failed(std::string(kTimeoutText)));
    co_return std::move(*done);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::failed(task_failed(e.what())));
  }
}

asio::awaitable<ToolResult> within(Job job) { co_return co_await within_for(timings().app_limit, std::move(job)); }

ToolResult app_state_work(const args::LookArgs& look) {
  auto app = state::resolve_app(look.app);
  if (!app) return std::unexpected(app.error());
  state::note_using(app->name, "在看");
  auto seen = state::read(*app);
  if (!seen) return std::unexpected(seen.error());
  json out = json::object();
  out["app"] = app->name;
  out["bundle_id"] = app->bundle_id;
  out["state"] = std::move(seen->text);
  if (look.screenshot) add_shot(out, *app, seen->frame);
  return out;
}

ToolResult act_work(const args::ActWire& wire, const std::vector<std::string>& grants) {
  auto app = state::resolve_app(wire.app);
  if (!app) return std::unexpected(app.error());
  auto acted = state::act(*app, state::act_args(wire), grants);
  if (!acted) return std::unexpected(acted.error());
  json out = json::object();
  out["app"] = app->name;
  out["did"] = std::move(acted->did);
  out["state"] = std::move(acted->look.text);
  if (wire.look) add_shot(out, *app, acted->look.frame);
  return out;
}

asio::awaitable<ToolResult> app_state(json args, const ToolContext& ctx) {
  if (auto gate = allowed(args, ctx); !gate) co_return std::unexpected(gate.error());
  if (auto stop = state::check_stop(); !stop) co_return std::unexpected(stop.error());
  auto look = parse<args::LookArgs>("mac:app_state", args);
  if (!look) co_return std::unexpected(look.error());
  Job job = [look = std::move(*look)]() { return app_state_work(look); };
  co_return co_await within(std::move(job));
}

asio::awaitable<ToolResult> act(json args, const ToolContext& ctx) {
  if (auto gate = allowed(args, ctx); !gate) co_return std::unexpected(gate.error());
  if (auto stop = state::check_stop(); !stop) co_return std::unexpected(stop.error());
  auto grants = granted(args);
  auto wire = parse<args::ActWire>("mac:act", args);
  if (!wire) co_return std::unexpected(wire.error());
  Job job = [wire = std::move(*wire), grants = std::move(grants)]() { return act_work(wire, grants); };
  co_return co_await within(std::move(job));
}

}  // namespace tools::cua::dispatch
