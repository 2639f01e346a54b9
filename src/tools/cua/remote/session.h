// The relay side of a remote-control session: connecting, starting the
// stream, and the session task. Used by remote.cpp only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "tools/cua/remote/remote.h"

// A part of remote (remote.h), in its namespace.
namespace tools::cua::remote {

struct StartParams {
  std::string id;
  uint64_t generation = 0;
  int32_t fps = 30, max_edge = 1600, bitrate = 3'000'000;
};

// Steps after registration: connect to the relay, start the stream and
// spawn the session task. Returns the start result, or the failure after
// dropping the connection and closing the queue (the caller empties its
// registration).
boost::asio::awaitable<ToolResult> open_session(RelayAddress address, StartParams params);

}  // namespace tools::cua::remote
