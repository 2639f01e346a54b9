#include "xai_auth/xai_auth.h"

namespace xai_auth {

// The sign-in is not served yet: the request is logged by the session and answered by nothing.
boost::asio::awaitable<void> run_xai_auth_flow(std::string, std::string, std::string, ws_client::OutboundSender) {
  co_return;
}

}  // namespace xai_auth
