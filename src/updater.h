// The self-updater.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace updater {

// Checks the update manifest 60 s after start, then 21,600 s after each check ends.
boost::asio::awaitable<void> run_loop();

}  // namespace updater
