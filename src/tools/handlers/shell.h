// "shell_exec" / "bash": one command line through `sh -c`, under the call's
// time limit, with capped output. The preparation (arguments, shell gate,
// working folder, child spec) is shared with "bash_persistent".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/types.h"
#include "util/child.h"

namespace tools::handlers {

inline constexpr size_t kShellOutputCap = 1000000;
// The same wording whatever cap a reader was given.
inline constexpr std::string_view kTruncatedMarker = "\n[...truncated, output exceeded 1MB]";

struct ShellCommand {
  std::string cmd;
  std::optional<std::string> cwd;  // none: the agent's own working folder
};

// Reads "cmd"/"command" and "cwd"/"workdir", passes the shell gate and the
// workspace jail.
std::expected<ShellCommand, ToolError> prepare_shell(const json& args, const ToolContext& ctx);
// `sh -c <cmd>` in the folder, null input, piped output, and an environment of
// only PATH and HOME (each when the agent has it as valid text).
util::child::Spec shell_spec(const ShellCommand& command);
// The "cwd" result value: the folder as text (lossy), or null.
json cwd_value(const ShellCommand& command);

boost::asio::awaitable<ToolResult> shell_exec(json args, const ToolContext& ctx);

}  // namespace tools::handlers
