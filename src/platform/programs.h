// Where the system's command-line programs live (/usr/bin/osascript,
// /usr/bin/mdfind, /usr/bin/open on a Mac).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The path of the system program `name` ("osascript", "mdfind", "open").
std::string program_path(std::string_view name);

}  // namespace platform
