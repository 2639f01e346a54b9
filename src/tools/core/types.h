// Types every tool handler shares: the call context, the one error type a
// handler returns, and the outcome of a dispatched call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

// The folder is tools/core/, the namespace `tools`: every tool names these types.
namespace tools {

using json = nlohmann::json;

struct ToolContext {
  std::optional<std::string> workspace_root;  // as the frame sent it, unchecked
  std::chrono::milliseconds timeout{30000};   // at least 1000 ms
  bool elevated = false;                      // permission_mode == "yolo"

  // When the limit counted from `from` ends; none for a limit too large to
  // add to it, which means no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline(std::chrono::steady_clock::time_point from) const;
};

// The declaration order is part of the type.
enum class RefusalKind : uint8_t {
  SandboxPathEscape,
  SandboxCommandNotAllowed,
  SensitiveFile,
  NetworkEgressDenied,
  InvalidArgs,
  ComputerUse,
  SensitiveAction,
};

std::string_view refusal_kind_name(RefusalKind kind);
// The grant a refusal suggests; InvalidArgs suggests none (empty).
std::string_view suggested_grant(RefusalKind kind);

struct ToolError {
  struct Refused {
    RefusalKind kind;
    std::string message;
  };
  struct Failed {
    std::string message;
  };
  struct Timeout {};
  std::variant<Refused, Failed, Timeout> v;

  static ToolError invalid_args(std::string message) { return {Refused{RefusalKind::InvalidArgs, std::move(message)}}; }
  static ToolError failed(std::string message) { return {Failed{std::move(message)}}; }
  static ToolError refused(RefusalKind kind, std::string message) { return {Refused{kind, std::move(message)}}; }
  static ToolError timeout() { return {Timeout{}}; }

  // Refused { kind: K, message: "…" } / Failed("…") / Timeout
  std::string debug() const;
};

using ToolResult = std::expected<json, ToolError>;

inline std::unexpected<ToolError> invalid_args(std::string message) {
  return std::unexpected(ToolError::invalid_args(std::move(message)));
}
inline std::unexpected<ToolError> failed(std::string message) {
  return std::unexpected(ToolError::failed(std::move(message)));
}

struct DispatchDone {
  bool ok = false;
  std::optional<json> result;        // present exactly when ok
  std::optional<std::string> error;  // present exactly when !ok
};
struct DispatchNeedsGrant {
  std::string reason;
  std::string suggested_grant;
};

// The outcome of one call.
struct Dispatched {
  using Done = DispatchDone;
  using NeedsGrant = DispatchNeedsGrant;
  std::variant<Done, NeedsGrant> v;
};

// The call's permission facts as a dispatch builds them.
ToolContext make_context(std::string_view permission_mode, std::optional<std::string> workspace_root,
                         uint64_t timeout_ms);
// Maps a handler's outcome to the dispatcher's outcome for tool `tool`.
Dispatched to_dispatched(std::string_view tool, ToolResult outcome);

}  // namespace tools
