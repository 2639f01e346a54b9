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

}  // namespace tools::handlers
