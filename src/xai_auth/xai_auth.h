// The xAI sign-in run on the backend's request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "ws_client/outbound.h"

namespace xai_auth {

// Runs the browser sign-in, hands the tokens to the backend at `backend_url`
// with the device token, and reports one xai_auth_done frame on `tx`.
boost::asio::awaitable<void> run_xai_auth_flow(std::string request_id, std::string device_token,
                                               std::string backend_url, ws_client::OutboundSender tx);

}  // namespace xai_auth
