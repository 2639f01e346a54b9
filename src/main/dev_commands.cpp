#include "main/dev_commands.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "main/print.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/applescript.h"
#include "tools/cua/apps.h"
#include "tools/cua/ax.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/screenshot.h"
#include "tools/dispatch/dispatch.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"

namespace app {
namespace {

constexpr uint64_t kTestToolTimeoutMs = 60000;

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

// Left-aligns `text` in a field of `width` characters; longer text is not cut.
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  size_t len = util::utf8_length(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

// An unsigned 16-bit number in `base`, with an optional leading "+".
std::optional<uint16_t> read_u16(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hex2(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v));
  return buf;
}

bool write_all(const std::filesystem::path& path, const std::string& bytes, int& err) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    err = errno;
    return false;
  }
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int write_err = n == bytes.size() ? 0 : errno;
  if (std::fclose(f) != 0 && write_err == 0) write_err = errno;
  err = write_err;
  return write_err == 0;
}

}  // namespace

std::expected<uint16_t, std::string> parse_keycode(std::string_view text) {
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    if (auto v = read_u16(text.substr(2), 16)) return *v;
    return std::unexpected("bad hex keycode: " + std::string(text));
  }
  if (auto v = read_u16(text, 10)) return *v;
  return std::unexpected("bad keycode: " + std::string(text));
}

boost::asio::awaitable<std::expected<int32_t, int>> resolve_target_pid(std::string target) {
  if (auto pid = tools::cua::apps::parse_pid(target)) co_return *pid;
  auto listed = co_await tools::cua::apps::list_apps();
  if (!listed) {
    print_line(stderr, "list_apps failed while resolving '" + target + "': " + listed.error().text());
    co_return std::unexpected(1);
  }
  for (const auto& app : *listed)
    if (app.bundle_id && *app.bundle_id == target) co_return app.pid;
  print_line(stderr, "no running app found for bundle '" + target + "'");
  co_return std::unexpected(1);
}

int test_screenshot(const cli::TestScreenshot& cmd) {
  if (mac_screen_recording_preflight() == 0) {
    print_line(stderr, "vornik-agent: Screen Recording not granted yet. Triggering system prompt — click Allow…");
    if (mac_screen_recording_request() == 0) {
      print_line(stderr,
                 "vornik-agent: Screen Recording was denied. Open System Settings → Privacy & Security → Screen "
                 "Recording, toggle vornik-agent on, and re-run.");
      return 1;
    }
  }
  auto shot = tools::cua::screenshot::capture(cmd.display, std::nullopt, cmd.max_width, cmd.quality);
  if (!shot) {
    print_line(stderr, "Screenshot failed: " + shot.error().text());
    return 1;
  }
  int err = 0;
  if (!write_all(cmd.out, shot->jpeg, err)) {
    print_line(stderr, "Write failed: " + util::os_error_text(err));
    return 1;
  }
  return print_line(stdout, "✅ Screenshot " + std::to_string(shot->width) + "x" + std::to_string(shot->height) + " (" +
                                std::to_string(shot->jpeg.size()) + " bytes JPEG) written to " + cmd.out.string())
             ? 0
             : 1;
}

boost::asio::awaitable<int> test_applescript(cli::TestApplescript cmd) {
  auto ran = co_await tools::cua::applescript::run(std::move(cmd.script), std::nullopt);
  if (!ran) {
    print_line(stderr, "AppleScript failed: " + ran.error().text());
    co_return 1;
  }
  bool printed =
      print_line(stdout, "exit=" + std::to_string(ran->exit_code) + " duration_ms=" + std::to_string(ran->duration_ms));
  if (ran->missing_tcc) printed = print_line(stdout, "missing_tcc=" + *ran->missing_tcc) && printed;
  if (!ran->stdout_text.empty()) printed = print_line(stdout, "--- stdout ---\n" + ran->stdout_text) && printed;
  if (!ran->stderr_text.empty()) printed = print_line(stdout, "--- stderr ---\n" + ran->stderr_text) && printed;
  co_return (!printed || ran->exit_code != 0 || ran->missing_tcc) ? 1 : 0;
}

boost::asio::awaitable<int> test_list_apps() {
  auto listed = co_await tools::cua::apps::list_apps();
  if (!listed) {
    print_line(stderr, "list_apps failed: " + listed.error().text());
    co_return 1;
  }
  std::string out = "✅ " + std::to_string(listed->size()) + " apps";
  for (const auto& app : *listed)
    out += "\n  pid=" + pad_right(std::to_string(app.pid), 6) + " " +
           pad_right(app.bundle_id.value_or("(no bundle)"), 48) + " " + app.name;
  co_return print_line(stdout, out) ? 0 : 1;
}

boost::asio::awaitable<int> test_focus_app(cli::TestFocusApp cmd) {
  auto focused = co_await tools::cua::apps::focus_app(cmd.target);
  if (!focused) {
    print_line(stderr, "focus_app failed: " + focused.error().text());
    co_return 1;
  }
  co_return print_line(stdout, "✅ focused " + cmd.target) ? 0 : 1;
}

int test_click(const cli::TestClick& cmd) {
  auto button = tools::cua::cgevent::MouseButton::parse(cmd.button);
  if (!button) {
    print_line(stderr, button.error().text());
    return 2;
  }
  auto clicked = tools::cua::cgevent::click(*button, cmd.target_pid, cmd.x, cmd.y);
  if (!clicked) {
    print_line(stderr, "click failed: " + clicked.error().text());
    return 1;
  }
  return print_line(stdout, "✅ clicked (" + util::shortest_decimal(cmd.x) + ", " + util::shortest_decimal(cmd.y) +
                                ") " + cmd.button)
             ? 0
             : 1;
}

int test_type(const cli::TestType& cmd) {
  auto typed = tools::cua::cgevent::type_text(cmd.text, cmd.target_pid);
  if (!typed) {
    print_line(stderr, "type failed: " + typed.error().text());
    return 1;
  }
  return print_line(stdout, "✅ typed " + std::to_string(util::utf8_length(cmd.text)) + " chars") ? 0 : 1;
}

int test_key(const cli::TestKey& cmd) {
  auto code = parse_keycode(cmd.keycode);
  if (!code) {
    print_line(stderr, code.error());
    return 2;
  }
  auto flags = tools::cua::cgevent::parse_modifiers(cmd.mods);
  if (!flags) {
    print_line(stderr, flags.error().text());
    return 2;
  }
  auto sent = tools::cua::cgevent::key(*code, *flags, cmd.target_pid);
  if (!sent) {
    print_line(stderr, "key failed: " + sent.error().text());
    return 1;
  }
  return print_line(stdout, "✅ key 0x" + hex2(*code) + " mods=" + cmd.mods) ? 0 : 1;
}

boost::asio::awaitable<int> test_ax_tree(cli::TestAxTree cmd) {
  auto pid = co_await resolve_target_pid(cmd.target);
  if (!pid) co_return pid.error();
  auto tree = tools::cua::ax::dump_tree(*pid, cmd.depth, false);
  if (!tree) {
    print_line(stderr, "ax_tree failed: " + tree.error().text());
    co_return 1;
  }
  co_return print_line(stdout,
                       tools::cua::ax::to_json(*tree).dump(2, ' ', false, nlohmann::json::error_handler_t::replace))
      ? 0
      : 1;
}

boost::asio::awaitable<int> test_ax_click(cli::TestAxClick cmd) {
  auto pid = co_await resolve_target_pid(cmd.target);
  if (!pid) co_return pid.error();
  auto pressed = tools::cua::ax::click_path(*pid, cmd.path);
  if (!pressed) {
    print_line(stderr, "ax_click failed: " + pressed.error().text());
    co_return 1;
  }
  co_return print_line(stdout, "✅ AXPress on " + cmd.target + " " + cmd.path) ? 0 : 1;
}

boost::asio::awaitable<int> test_ax_set(cli::TestAxSet cmd) {
  auto pid = co_await resolve_target_pid(cmd.target);
  if (!pid) co_return pid.error();
  auto set = tools::cua::ax::set_value_path(*pid, cmd.path, cmd.value);
  if (!set) {
    print_line(stderr, "ax_set failed: " + set.error().text());
    co_return 1;
  }
  co_return print_line(stdout, "✅ AXValue set on " + cmd.target + " " + cmd.path) ? 0 : 1;
}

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
  // The exit code promises the line was printed: one that could not be is a failure.
  co_return print_line(stdout, report.line) ? report.code : 1;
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
