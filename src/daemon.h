// The per-user launchd agent that runs `vornik-agent connect` at login and
// again after every exit. launchd is driven through `launchctl`, found on PATH.
//
// The namespace is not `daemon`: <unistd.h> declares a function of that name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace launch_agent {

inline constexpr std::string_view kLabel = "ai.vornik.agent";

// ~/Library/LaunchAgents/ai.vornik.agent.plist
util::Result<std::filesystem::path> plist_path();
// The property list for this executable and log folder; reads VORNIK_BACKEND_URL.
std::string render_plist(std::string_view exe, std::string_view log_dir);
// "&", "<" and ">" as entities, in that order; nothing else.
std::string escape_xml(std::string_view text);

// "gui/<uid>" and "gui/<uid>/ai.vornik.agent".
std::string domain();
std::string service_target();

util::Result<void> launchctl_load(const std::filesystem::path& plist);
void launchctl_unload(const std::filesystem::path& plist);

// The lines of `launchctl print` output worth showing, trimmed, in order.
std::vector<std::string> status_lines(std::string_view print_output);

// Each prints its report on standard output.
util::Result<void> install();
util::Result<void> uninstall();
util::Result<void> status();

}  // namespace launch_agent
