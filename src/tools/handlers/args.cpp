#include "tools/handlers/args.h"

#include "util/text.h"

namespace tools::handlers {

std::string missing_arg_text(std::string_view key) { return "missing required arg " + util::quoted(key); }

std::optional<std::string> opt_string(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::string, ToolError> arg_string(const json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(ToolError::invalid_args(missing_arg_text(key)));
}

std::expected<void, ToolError> no_nul(std::string_view text, std::string_view name) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(ToolError::invalid_args(std::string(name) + " must not contain a NUL byte"));
}

std::expected<std::string, ToolError> arg_c_string(const json& args, std::string_view key) {
  auto value = arg_string(args, key);
  if (!value) return value;
  if (auto ok = no_nul(*value, key); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

}  // namespace tools::handlers
