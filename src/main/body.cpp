#include "main/body.h"

#include <cstdio>
#include <string>
#include <variant>

#include "daemon.h"
#include "enroll.h"
#include "keychain.h"
#include "main/cli.h"
#include "main/dev_commands.h"
#include "main/permission_commands.h"
#include "util/log.h"
#include "ws_client/ws_client.h"

namespace app {
namespace {

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int report_error(const util::Error& e) {
  print_err("vornik-agent: " + e.long_text() + "\n");
  return 1;
}

int forget() {
  auto r = keychain::clear();
  if (!r) {
    print_err("Forget failed: " + r.error().long_text() + "\n");
    return 1;
  }
  std::fputs("✅ Cleared Keychain entries.  Daemon plist (if any) untouched.\n", stdout);
  return 0;
}

boost::asio::awaitable<int> run_command(cli::Cmd cmd) {
  if (auto* t = std::get_if<cli::TestTool>(&cmd)) co_return co_await test_tool(std::move(*t));
  if (std::holds_alternative<cli::Forget>(cmd)) co_return forget();
  if (std::holds_alternative<cli::Connect>(cmd)) {
    // Returns only when the credentials cannot be read.
    util::Error e = co_await ws_client::run();
    print_err("vornik-agent: connect loop exited with error: " + e.long_text() + "\n");
    co_return 1;
  }
  if (auto* e = std::get_if<cli::Enroll>(&cmd))
    co_return result_to_exit(enroll::run({e->session_token, e->display_name, e->platform, e->hostname}));
  if (auto* c = std::get_if<cli::TestScreenshot>(&cmd)) co_return test_screenshot(*c);
  if (auto* c = std::get_if<cli::TestApplescript>(&cmd)) co_return co_await test_applescript(std::move(*c));
  if (std::holds_alternative<cli::TestListApps>(cmd)) co_return co_await test_list_apps();
  if (auto* c = std::get_if<cli::TestFocusApp>(&cmd)) co_return co_await test_focus_app(std::move(*c));
  if (auto* c = std::get_if<cli::TestClick>(&cmd)) co_return test_click(*c);
  if (auto* c = std::get_if<cli::TestType>(&cmd)) co_return test_type(*c);
  if (auto* c = std::get_if<cli::TestKey>(&cmd)) co_return test_key(*c);
  if (auto* c = std::get_if<cli::TestAxTree>(&cmd)) co_return co_await test_ax_tree(std::move(*c));
  if (auto* c = std::get_if<cli::TestAxClick>(&cmd)) co_return co_await test_ax_click(std::move(*c));
  if (auto* c = std::get_if<cli::TestAxSet>(&cmd)) co_return co_await test_ax_set(std::move(*c));
  if (std::holds_alternative<cli::TccStatus>(cmd)) co_return tcc_status();
  if (auto* c = std::get_if<cli::TccRequest>(&cmd)) co_return co_await tcc_request(std::move(*c));
  if (std::holds_alternative<cli::ListInstalledApps>(cmd)) co_return list_installed_apps();
  co_return unavailable(cli::command_name(cmd));
}

}  // namespace

int result_to_exit(const util::Result<void>& outcome) {
  if (outcome) return 0;
  return report_error(outcome.error());
}

int unavailable(std::string_view command) {
  print_err("vornik-agent: " + std::string(command) + " is not available in this build\n");
  return 1;
}

boost::asio::awaitable<int> main_body(int argc, char** argv) {
  logging::init_logging();
  cli::Cli cli = cli::Cli::parse(argc, argv);

  // A daemon flag wins over any subcommand given with it.
  if (cli.install_daemon) co_return result_to_exit(launch_agent::install());
  if (cli.uninstall_daemon) co_return result_to_exit(launch_agent::uninstall());
  if (cli.status) co_return result_to_exit(launch_agent::status());

  if (!cli.command) {
    print_err(
        "vornik-agent: pass a subcommand (enroll/connect/forget) or a daemon flag\n"
        "Try `vornik-agent --help`\n");
    co_return 2;
  }
  co_return co_await run_command(std::move(*cli.command));
}

}  // namespace app
