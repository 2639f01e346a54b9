// Stand-ins for the system programs the agent starts (osascript, mdfind):
// small sh scripts in a test's folder that record each call and answer as
// the test says. The world names them under "programs".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Writes an executable "#!/bin/sh" script: `body` runs after the call's
// arguments were appended to `<path>.calls` (one record per call: the
// arguments, each followed by a 0x1f byte, then a NUL byte).
std::filesystem::path write_fake_program(const std::filesystem::path& path, const std::string& body);

// The calls recorded so far, each as its argument list.
std::vector<std::vector<std::string>> fake_calls(const std::filesystem::path& program);

// A shell single-quoted literal of `text`.
std::string sh_quote(const std::string& text);

}  // namespace testsupport
