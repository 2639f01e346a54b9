// The directory and search tools: list_dir, browse_directory, glob, grep.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/types.h"

namespace tools::handlers {

// One folder shown by browse_directory.
struct BrowseEntry {
  std::string name;
  std::string path;
  bool is_git = false;
};

// Stable sort: git folders first, then by lower-cased name (byte order, a
// prefix before its extensions); equal keys keep their listing order.
void listing_order(std::vector<BrowseEntry>& entries);

// HOME as a path; failed "HOME env not set — can't resolve user home" when unset.
std::expected<std::filesystem::path, ToolError> browse_home();
// The canonical folder to browse: HOME for none, "" or "~"; "~/x" under HOME;
// anything else as given. Refused when it lies outside the home tree.
std::expected<std::filesystem::path, ToolError> browse_resolve(const std::optional<std::string>& path);
// Names browse_directory never shows: hidden ones and a few system folders.
bool browse_is_hidden_or_sensitive(std::string_view name);

boost::asio::awaitable<ToolResult> list_dir(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> browse_directory(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> glob(json args, const ToolContext& ctx);
boost::asio::awaitable<ToolResult> grep(json args, const ToolContext& ctx);

}  // namespace tools::handlers
