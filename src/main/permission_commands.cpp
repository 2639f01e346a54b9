#include "main/permission_commands.h"

#include <cstdio>

#include "main/print.h"
#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/automation_request.h"
#include "tools/cua/ax.h"
#include "tools/cua/text.h"
#include "util/json.h"

namespace app {

std::vector<std::string> split_apps(std::string_view apps) {
  std::vector<std::string> names;
  for (;;) {
    auto comma = apps.find(',');
    std::string_view piece = tools::cua::text::trim(apps.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    apps.remove_prefix(comma + 1);
  }
  return names;
}

int tcc_status() {
  nlohmann::json out = nlohmann::json::object();
  out["accessibility"] = platform::ax_is_process_trusted();
  out["screen_recording"] = mac_screen_recording_preflight() != 0;
  return print_line(stdout, util::dump(out)) ? 0 : 1;
}

boost::asio::awaitable<int> tcc_request(cli::TccRequest cmd) {
  nlohmann::json out = nlohmann::json::object();
  if (cmd.category == "accessibility") {
    out["category"] = "accessibility";
    out["granted"] = tools::cua::ax::request_trusted();
  } else if (cmd.category == "screen_recording") {
    out["category"] = "screen_recording";
    out["granted"] = mac_screen_recording_request() != 0;
  } else if (cmd.category == "automation") {
    auto names = split_apps(cmd.apps);
    if (names.empty()) {
      print_line(stderr,
                 "tcc-request automation: --apps required (comma-separated app names or bundle ids). macOS doesn't "
                 "expose a global pre-grant API for Automation, so we batch per-app prompts.");
      co_return 2;
    }
    auto outcomes = co_await tools::cua::automation_request::batch_probe(std::move(names));
    nlohmann::json results = nlohmann::json::array();
    for (const auto& o : outcomes) results.push_back(tools::cua::automation_request::to_json(o));
    out["category"] = "automation";
    out["results"] = std::move(results);
  } else {
    print_line(stderr, "tcc-request: unsupported category '" + cmd.category +
                           "'. Supported: 'accessibility', 'screen_recording', 'automation'.");
    co_return 2;
  }
  co_return print_line(stdout, util::dump(out)) ? 0 : 1;
}

int list_installed_apps() {
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& a : tools::cua::automation_request::list_installed())
    apps.push_back(tools::cua::automation_request::to_json(a));
  nlohmann::json out = nlohmann::json::object();
  out["apps"] = std::move(apps);
  return print_line(stdout, util::dump(out)) ? 0 : 1;
}

}  // namespace app
