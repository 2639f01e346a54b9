// Argument readers shared by the tool handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/core/types.h"

namespace tools::handlers {

// The key's value when it is a JSON string (empty included); otherwise the
// refusal "missing required arg \"key\"".
std::expected<std::string, ToolError> arg_string(const json& args, std::string_view key);

// The key's value when it is a JSON string; absent for any other type or a missing key.
std::optional<std::string> opt_string(const json& args, std::string_view key);

// "missing required arg \"key\"" — the one text of every missing required argument.
std::string missing_arg_text(std::string_view key);

// A text that reaches the system as a C string (a path, a program argument, an
// address) ends at its first NUL byte: ".env\0x" would open ".env" after the
// sensitive list had judged the whole text. Such a text is refused as invalid
// arguments, "<name> must not contain a NUL byte", before anything runs.
std::expected<void, ToolError> no_nul(std::string_view text, std::string_view name);

// arg_string, then no_nul under the key's name.
std::expected<std::string, ToolError> arg_c_string(const json& args, std::string_view key);

}  // namespace tools::handlers
