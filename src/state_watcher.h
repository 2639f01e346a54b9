// Watches the state file and restarts the agent (exit 0) when it changes.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace state_watcher {

boost::asio::awaitable<void> run_loop();

}  // namespace state_watcher
