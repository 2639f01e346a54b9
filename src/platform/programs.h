// The macOS command-line programs the agent runs by their full path.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The full path of the system program `name` ("open" → "/usr/bin/open").
std::string program_path(std::string_view name);

}  // namespace platform
