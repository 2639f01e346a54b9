// File upload over the session: one task per upload request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame.h"
#include "ws_client/outbound.h"

namespace upload {

// Sends the requested files in chunks and ends with one completion, failure
// or permission frame on `tx`.
boost::asio::awaitable<void> handle(frame::InboundFrame::UploadRequest request, ws_client::OutboundSender tx);

}  // namespace upload
