// Whole-file reads shared by the agent's small setting and marker files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The bytes of the file at `path`, or nothing when it cannot be opened or a
// read fails (a folder in the file's place). Never throws on a read error.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
