#include "tools/core/types.h"

#include <algorithm>

#include "util/deadline.h"
#include "util/text.h"

namespace tools {

std::string_view refusal_kind_name(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::SandboxPathEscape:
      return "SandboxPathEscape";
    case RefusalKind::SandboxCommandNotAllowed:
      return "SandboxCommandNotAllowed";
    case RefusalKind::SensitiveFile:
      return "SensitiveFile";
    case RefusalKind::NetworkEgressDenied:
      return "NetworkEgressDenied";
    case RefusalKind::InvalidArgs:
      return "InvalidArgs";
    case RefusalKind::ComputerUse:
      return "ComputerUse";
    case RefusalKind::SensitiveAction:
      return "SensitiveAction";
  }
  return "";
}

std::string_view suggested_grant(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::SandboxPathEscape:
    case RefusalKind::SensitiveFile:
      return "fs_full";
    case RefusalKind::SandboxCommandNotAllowed:
      return "shell_full";
    case RefusalKind::NetworkEgressDenied:
      return "network_egress";
    case RefusalKind::ComputerUse:
      return "computer_use";
    case RefusalKind::SensitiveAction:
      return "computer_use_sensitive";
    case RefusalKind::InvalidArgs:
      return "";
  }
  return "";
}

std::string ToolError::debug() const {
  if (auto* r = std::get_if<Refused>(&v)) {
    return "Refused { kind: " + std::string(refusal_kind_name(r->kind)) + ", message: " + util::quoted(r->message) +
           " }";
  }
  if (auto* f = std::get_if<Failed>(&v)) return "Failed(" + util::quoted(f->message) + ")";
  return "Timeout";
}

std::optional<std::chrono::steady_clock::time_point> ToolContext::deadline(
    std::chrono::steady_clock::time_point from) const {
  return util::deadline_after(timeout, from);
}

ToolContext make_context(std::string_view permission_mode, std::optional<std::string> workspace_root,
                         uint64_t timeout_ms) {
  ToolContext ctx;
  ctx.workspace_root = std::move(workspace_root);
  ctx.elevated = permission_mode == "yolo";
  // The frame may carry up to 2^64 - 1; the duration's signed count saturates
  // instead of wrapping to a negative limit.
  constexpr auto kMax = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  ctx.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::clamp<uint64_t>(timeout_ms, 1000, kMax)));
  return ctx;
}

Dispatched to_dispatched(std::string_view tool, ToolResult outcome) {
  if (outcome) return {Dispatched::Done{true, std::move(*outcome), std::nullopt}};
  auto& e = outcome.error().v;
  if (auto* f = std::get_if<ToolError::Failed>(&e)) return {Dispatched::Done{false, std::nullopt, f->message}};
  if (std::holds_alternative<ToolError::Timeout>(e)) {
    return {Dispatched::Done{false, std::nullopt, "Tool " + util::quoted(tool) + " timed out"}};
  }
  auto& r = std::get<ToolError::Refused>(e);
  if (r.kind == RefusalKind::InvalidArgs) return {Dispatched::Done{false, std::nullopt, "invalid_args: " + r.message}};
  return {Dispatched::NeedsGrant{r.message, std::string(suggested_grant(r.kind))}};
}

}  // namespace tools
