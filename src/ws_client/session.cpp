#include "ws_client/ws_client.h"

namespace ws_client {

boost::asio::awaitable<util::Result<void>> run_one_session(std::string, std::string) {
  co_return util::fail("WS connect failed");
}

}  // namespace ws_client
