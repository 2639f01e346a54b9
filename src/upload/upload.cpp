#include "upload/upload.h"

namespace upload {

// Uploads are not served yet: the request is logged by the session and answered by nothing.
boost::asio::awaitable<void> handle(frame::InboundFrame::UploadRequest, ws_client::OutboundSender) { co_return; }

}  // namespace upload
