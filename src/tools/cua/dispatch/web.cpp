#include "tools/cua/dispatch/web.h"

#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/state/state.h"
#include "tools/cua/web/web.h"

namespace tools::cua::dispatch {
namespace {

namespace asio = boost::asio;

// Gate, Esc stop, the grant list (taken before the arguments are read), the
// record; then `work` on the blocking pool under the browser-tool limit.
template <class Work>
asio::awaitable<ToolResult> gated_web(std::string_view tool, const json& args, const ToolContext& ctx, Work work) {
  if (auto gate = allowed(args, ctx); !gate) co_return std::unexpected(gate.error());
  if (auto stop = state::check_stop(); !stop) co_return std::unexpected(stop.error());
  auto grants = granted(args);
  auto wire = parse<args::WebWire>(tool, args);
  if (!wire) co_return std::unexpected(wire.error());
  Job job = [wire = std::move(*wire), grants = std::move(grants), work]() { return work(wire, grants); };
  co_return co_await within_for(timings().browser_limit, std::move(job));
}

}  // namespace

asio::awaitable<ToolResult> web_tabs(json args, const ToolContext& ctx) {
  co_return co_await gated_web("mac:web_tabs", args, ctx, [](const args::WebWire& w, const std::vector<std::string>&) {
    return web::tabs_work(w.browser);
  });
}

asio::awaitable<ToolResult> web_read(json args, const ToolContext& ctx) {
  co_return co_await gated_web("mac:web_read", args, ctx, [](const args::WebWire& w, const std::vector<std::string>&) {
    return web::read_work(w);
  });
}

asio::awaitable<ToolResult> web_act(json args, const ToolContext& ctx) {
  co_return co_await gated_web("mac:web_act", args, ctx, [](const args::WebWire& w, const std::vector<std::string>& g) {
    return web::act_work(w, g);
  });
}

}  // namespace tools::cua::dispatch
