// "web_fetch": one HTTP(S) GET of an address the caller names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "tools/core/types.h"

namespace tools::handlers {

// Body bytes kept; the rest is read and counted.
inline constexpr size_t kWebFetchBodyCap = 52428800;

boost::asio::awaitable<ToolResult> web_fetch(json args, const ToolContext& ctx);

}  // namespace tools::handlers
