// The file tools: read_file, write_file, edit_file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "tools/core/types.h"

namespace tools::handlers {

// The image type of a file's first bytes (at most 16 are looked at), if any:
// "image/jpeg", "image/png", "image/gif" or "image/webp".
std::optional<std::string_view> sniff_image_mime(std::string_view head);

boost::asio::awaitable<ToolResult> read_file(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> write_file(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> edit_file(json args, const ToolContext& ctx);

}  // namespace tools::handlers
