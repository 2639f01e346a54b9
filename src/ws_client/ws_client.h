// The backend session and the connect loop around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "util/error.h"

namespace ws_client {

// `connect`: reads the credentials, runs the permission preflight, starts the
// updater and the state-file watcher, then keeps one session at a time for
// ever. Returns only when the credentials cannot be read.
boost::asio::awaitable<util::Error> run();

// One backend session: success when the connection ended normally, an error
// when dialling, the handshake or the register step failed.
boost::asio::awaitable<util::Result<void>> run_one_session(std::string device_token, std::string device_id);

// Asks for missing permissions and touches the guarded folders before the
// first session. Blocks only the calling (main) thread.
void tcc_preflight();

}  // namespace ws_client
