// `connect`: credentials, permission preflight, the two background tasks, then
// one backend session at a time for the rest of the process's life.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>

#include "state_watcher.h"
#include "updater.h"
#include "util/log.h"
#include "util/runtime.h"
#include "ws_client/reconnect.h"
#include "ws_client/ws_client.h"

namespace ws_client {
namespace {

constexpr std::string_view kTarget = "vornik_agent::ws_client";

}  // namespace

std::chrono::milliseconds wait_after_session(std::chrono::milliseconds current,
                                             std::chrono::steady_clock::duration lasted, const ReconnectTimings& t) {
  return lasted > t.long_session ? t.first : current;
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds waited, const ReconnectTimings& t) {
  return std::min(waited * 2, t.largest);
}

bool auto_update_disabled() {
  const char* v = std::getenv("VORNIK_DISABLE_AUTO_UPDATE");
  return v && std::string_view(v) == "1";
}

ConnectParts ConnectParts::real() {
  return ConnectParts{
      .read_token = [] { return keychain::read_token(); },
      .preflight = [] { tcc_preflight(); },
      .start_updater = [] { boost::asio::co_spawn(runtime::io(), updater::run_loop(), boost::asio::detached); },
      .start_watcher = [] { boost::asio::co_spawn(runtime::io(), state_watcher::run_loop(), boost::asio::detached); },
      .session = [](std::string token, std::string id) { return run_one_session(std::move(token), std::move(id)); },
      .timings = {},
  };
}

boost::asio::awaitable<util::Error> run() { co_return co_await run_with(ConnectParts::real()); }

boost::asio::awaitable<util::Error> run_with(ConnectParts parts) {
  auto creds = parts.read_token();
  if (!creds) co_return std::move(creds.error()).context("Could not read enrollment from Keychain");

  // Blocks the main thread while the system asks the user.
  parts.preflight();

  if (auto_update_disabled()) {
    logging::event(logging::Level::Info, kTarget, "auto-update disabled via VORNIK_DISABLE_AUTO_UPDATE=1", {});
  } else {
    parts.start_updater();
  }
  parts.start_watcher();

  const ReconnectTimings& t = parts.timings;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::chrono::milliseconds delay = t.first;
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    util::Result<void> session = co_await parts.session(creds->device_token, creds->device_id);
    if (!session) {
      logging::event(logging::Level::Warn, kTarget, "WS session error", {{"error", session.error().short_text()}});
    } else {
      logging::event(logging::Level::Info, kTarget, "WS session ended cleanly", {});
    }
    delay = wait_after_session(delay, std::chrono::steady_clock::now() - started, t);
    logging::event(logging::Level::Info, kTarget, "Reconnecting", {{"delay", delay}});
    timer.expires_after(delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    delay = next_delay(delay, t);
  }
}

}  // namespace ws_client
