// Whole-file reads shared by the agent's small setting and marker files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The bytes of the file at `path`, or the errno of the open or read that
// failed (EISDIR for a folder in the file's place). Never throws.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path);

// The same where the cause does not matter: nothing when the file cannot be
// opened or a read fails.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
