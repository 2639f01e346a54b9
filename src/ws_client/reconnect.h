// The connect loop's parts, apart from `ws_client::run` so tests can drive them:
// the delay rule and the start sequence with its collaborators swappable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "keychain.h"
#include "util/error.h"

namespace ws_client {

struct ReconnectTimings {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds largest{60000};
  std::chrono::milliseconds long_session{30000};  // a session lasting longer resets the delay
};

// The wait before the next session: `current`, or the first delay again after a long session.
std::chrono::milliseconds wait_after_session(std::chrono::milliseconds current,
                                             std::chrono::steady_clock::duration lasted,
                                             const ReconnectTimings& t = {});

// The delay after a wait: doubled, at most the largest.
std::chrono::milliseconds next_delay(std::chrono::milliseconds waited, const ReconnectTimings& t = {});

// VORNIK_DISABLE_AUTO_UPDATE is exactly "1".
bool auto_update_disabled();

// What `run` calls, in this order. The defaults are the real parts.
struct ConnectParts {
  std::function<util::Result<keychain::Credentials>()> read_token;
  std::function<void()> preflight;
  std::function<void()> start_updater;  // starts a detached task
  std::function<void()> start_watcher;  // starts a detached task
  std::function<boost::asio::awaitable<util::Result<void>>(std::string, std::string)> session;
  ReconnectTimings timings;

  static ConnectParts real();
};

// `ws_client::run` with its parts given.
boost::asio::awaitable<util::Error> run_with(ConnectParts parts);

}  // namespace ws_client
