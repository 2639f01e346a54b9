#include "tools/cua/dispatch/direct.h"

#include <exception>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/applescript.h"
#include "tools/cua/apps.h"
#include "tools/cua/args.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/missing_tcc.h"
#include "tools/cua/screenshot.h"
#include "tools/cua/state/state.h"
#include "tools/handlers/args.h"
#include "util/base64.h"
#include "util/runtime_async.h"
#include "util/text.h"

namespace tools::cua {
namespace {

namespace as = ::tools::cua::applescript;
namespace apps_ = ::tools::cua::apps;
namespace cg = ::tools::cua::cgevent;
namespace shot = ::tools::cua::screenshot;

ToolError task_failed(std::string_view what, const std::string& why) {
  return ToolError::failed(std::string(what) + " task failed: " + why);
}

ToolError map_apps_err(const apps_::AppsError& e) {
  if (auto* m = std::get_if<apps_::AppsError::MissingTcc>(&e.v)) return ToolError::failed(missing_tcc(m->permission));
  return ToolError::failed(e.text());
}

json ok_result() { return json{{"ok", true}}; }

// The number as a pid: an integer within 64 bits keeps its low 32 bits.
std::optional<int32_t> integer_pid(const json& target) {
  if (target.is_number_unsigned()) {
    uint64_t u = target.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(u));
  }
  if (target.is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(target.get<int64_t>()));
  return std::nullopt;
}

// One row of "mac:apps": exactly bundle_id, file and name.
json app_row(const json& element) {
  json row = json::object();
  for (const char* k : {"bundle_id", "file", "name"}) {
    json v = nullptr;
    if (element.is_object()) {
      auto it = element.find(k);
      if (it != element.end()) v = *it;
    }
    row[k] = std::move(v);
  }
  return row;
}

json rows_of(const json& listing, const char* key) {
  json rows = json::array();
  if (!listing.is_object()) return rows;
  auto it = listing.find(key);
  if (it == listing.end() || !it->is_array()) return rows;
  for (const auto& e : *it) rows.push_back(app_row(e));
  return rows;
}

// Limits far beyond any run are kept to a century, which the wait can hold.
std::chrono::milliseconds limit_of(uint64_t ms) {
  constexpr uint64_t kCentury = 100ULL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kCentury)));
}

}  // namespace

namespace dispatch {

ToolError map_ax_err(const ax::AxError& e) {
  if (std::holds_alternative<ax::AxError::NotTrusted>(e.v))
    return ToolError::failed(std::string(kMissingAccessibility));
  return ToolError::failed(e.text());
}

boost::asio::awaitable<std::expected<int32_t, ToolError>> resolve_pid(json target) {
  if (auto pid = integer_pid(target)) co_return *pid;
  if (!target.is_string())
    co_return std::unexpected(ToolError::invalid_args("target must be a pid (integer) or bundle id (string)"));
  std::string text = target.get<std::string>();
  if (auto pid = apps_::parse_pid(text)) co_return *pid;
  auto listed = co_await apps_::list_apps();
  if (!listed) co_return std::unexpected(map_apps_err(listed.error()));
  for (const auto& app : *listed)
    if (app.bundle_id && *app.bundle_id == text) co_return app.pid;
  co_return std::unexpected(ToolError::failed("no running app with bundle id " + util::quoted(text)));
}

boost::asio::awaitable<ToolResult> applescript(json args, const ToolContext&) {
  auto a = parse<args::ApplescriptArgs>("mac:applescript", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (auto ok = ::tools::handlers::no_nul(a->script, "script"); !ok) co_return std::unexpected(std::move(ok.error()));
  std::optional<std::chrono::milliseconds> limit;
  if (a->timeout_ms) limit = limit_of(*a->timeout_ms);
  auto ran = co_await as::run(std::move(a->script), limit);
  if (!ran) co_return failed(ran.error().text());
  if (ran->missing_tcc) co_return failed(missing_tcc(*ran->missing_tcc));
  json out = json::object();
  out["duration_ms"] = ran->duration_ms;
  out["exit_code"] = ran->exit_code;
  out["stderr"] = std::move(ran->stderr_text);
  out["stdout"] = std::move(ran->stdout_text);
  co_return out;
}

boost::asio::awaitable<ToolResult> list_apps(json, const ToolContext&) {
  auto listed = co_await apps_::list_apps();
  if (!listed) co_return std::unexpected(map_apps_err(listed.error()));
  json rows = json::array();
  for (const auto& app : *listed) rows.push_back(apps_::to_json(app));
  co_return json{{"apps", std::move(rows)}};
}

boost::asio::awaitable<ToolResult> apps_list(json, const ToolContext&) {
  auto job = [] { return state::apps_json(true); };
  auto listing = co_await runtime::try_blocking(std::move(job));
  if (!listing) co_return std::unexpected(task_failed("apps", listing.error()));
  json out = json::object();
  out["installed"] = rows_of(*listing, "installed");
  out["running"] = rows_of(*listing, "running");
  co_return out;
}

boost::asio::awaitable<ToolResult> focus_app(json args, const ToolContext&) {
  auto a = parse<args::FocusAppArgs>("mac:focus_app", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (auto ok = ::tools::handlers::no_nul(a->target, "target"); !ok) co_return std::unexpected(std::move(ok.error()));
  auto focused = co_await apps_::focus_app(std::move(a->target));
  if (!focused) co_return std::unexpected(map_apps_err(focused.error()));
  co_return ok_result();
}

boost::asio::awaitable<ToolResult> ax_tree(json args, const ToolContext&) {
  auto a = parse<args::AxTreeArgs>("mac:ax_tree", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (a->depth > kMaxAxDepth)
    co_return invalid_args("depth=" + std::to_string(a->depth) + " exceeds MAX_AX_DEPTH=" +
                           std::to_string(kMaxAxDepth) + "; walk subtrees individually instead");
  auto pid = co_await resolve_pid(std::move(a->target));
  if (!pid) co_return std::unexpected(std::move(pid.error()));
  auto job = [pid = *pid, depth = a->depth, omit_values = !a->verbose] {
    return ax::dump_tree(pid, depth, omit_values);
  };
  auto tree = co_await runtime::try_blocking(std::move(job));
  if (!tree) co_return std::unexpected(task_failed("ax_tree", tree.error()));
  if (!*tree) co_return std::unexpected(map_ax_err(tree->error()));
  co_return ax::to_value(**tree);
}

boost::asio::awaitable<ToolResult> ax_click(json args, const ToolContext&) {
  auto a = parse<args::AxClickArgs>("mac:ax_click", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  auto pid = co_await resolve_pid(std::move(a->target));
  if (!pid) co_return std::unexpected(std::move(pid.error()));
  auto job = [pid = *pid, path = std::move(a->path)] { return ax::click_path(pid, path); };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(task_failed("ax_click", done.error()));
  if (!*done) co_return std::unexpected(map_ax_err(done->error()));
  co_return ok_result();
}

boost::asio::awaitable<ToolResult> ax_set_value(json args, const ToolContext&) {
  auto a = parse<args::AxSetArgs>("mac:ax_set_value", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  auto pid = co_await resolve_pid(std::move(a->target));
  if (!pid) co_return std::unexpected(std::move(pid.error()));
  auto job = [pid = *pid, path = std::move(a->path), value = std::move(a->value)] {
    return ax::set_value_path(pid, path, value);
  };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(task_failed("ax_set_value", done.error()));
  if (!*done) co_return std::unexpected(map_ax_err(done->error()));
  co_return ok_result();
}

boost::asio::awaitable<ToolResult> screenshot(json args, const ToolContext&) {
  args::ScreenshotArgs a;
  if (!args.is_null()) {
    auto r = parse<args::ScreenshotArgs>("mac:screenshot", args);
    if (!r) co_return std::unexpected(std::move(r.error()));
    a = std::move(*r);
  }
  if (a.bundle_id)
    if (auto ok = ::tools::handlers::no_nul(*a.bundle_id, "bundle_id"); !ok)
      co_return std::unexpected(std::move(ok.error()));
  if (mac_screen_recording_preflight() == 0) co_return failed(std::string(kMissingScreenRecording));
  bool by_app = a.bundle_id.has_value();
  auto job = [display = a.display.value_or(0), bundle = std::move(a.bundle_id), width = a.max_width.value_or(0),
              quality = a.quality.value_or(0.0)] { return shot::capture(display, bundle, width, quality); };
  auto taken = co_await runtime::try_blocking(std::move(job));
  if (!taken) co_return std::unexpected(task_failed("screenshot", taken.error()));
  if (!*taken) {
    const auto& e = taken->error();
    if (std::holds_alternative<shot::ScreenshotError::InvalidIndex>(e.v))
      co_return failed(by_app ? "no running app matched bundle_id on the chosen display" : "invalid display index");
    if (std::holds_alternative<shot::ScreenshotError::CaptureFailed>(e.v))
      co_return failed(std::string(kMissingScreenRecording));
    co_return failed(e.text());
  }
  const shot::Screenshot& s = **taken;
  json out = json::object();
  out["bytes"] = s.jpeg.size();
  out["format"] = "jpeg";
  out["height"] = s.height;
  out["image_b64"] = util::base64::encode(s.jpeg);
  out["width"] = s.width;
  co_return out;
}

boost::asio::awaitable<ToolResult> click_xy(json args, const ToolContext&) {
  auto a = parse<args::ClickArgs>("mac:click_xy", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (!platform::ax_is_process_trusted()) co_return failed(std::string(kMissingAccessibility));
  auto button = cg::MouseButton::parse(a->button.value_or("left"));
  if (!button) co_return invalid_args(button.error().text());
  auto job = [b = *button, target = a->target_pid, x = a->x, y = a->y] { return cg::click(b, target, x, y); };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(task_failed("click", done.error()));
  if (!*done) co_return failed(done->error().text());
  co_return ok_result();
}

boost::asio::awaitable<ToolResult> type_text(json args, const ToolContext&) {
  auto a = parse<args::TypeArgs>("mac:type_text", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (!platform::ax_is_process_trusted()) co_return failed(std::string(kMissingAccessibility));
  size_t chars = util::utf8_length(a->text);
  auto job = [text = std::move(a->text), target = a->target_pid] { return cg::type_text(text, target); };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(task_failed("type", done.error()));
  if (!*done) co_return failed(done->error().text());
  json out = ok_result();
  out["chars"] = chars;
  co_return out;
}

boost::asio::awaitable<ToolResult> key(json args, const ToolContext&) {
  auto a = parse<args::KeyArgs>("mac:key", args);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (!platform::ax_is_process_trusted()) co_return failed(std::string(kMissingAccessibility));
  auto flags = cg::parse_modifiers(a->modifiers.value_or(""));
  if (!flags) co_return invalid_args(flags.error().text());
  auto job = [code = a->keycode, f = *flags, target = a->target_pid] { return cg::key(code, f, target); };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(task_failed("key", done.error()));
  if (!*done) co_return failed(done->error().text());
  co_return ok_result();
}

}  // namespace dispatch
}  // namespace tools::cua
