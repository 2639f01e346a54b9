// The visible running apps as System Events lists them, and bringing one app
// to the front, both through osascript.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/cua/applescript.h"
#include "util/json.h"

namespace tools::cua::apps {

struct AppInfo {
  std::optional<std::string> bundle_id;  // none when System Events has none
  std::string name;
  int32_t pid = 0;
  bool operator==(const AppInfo&) const = default;
};
// {"bundle_id": text or null, "name", "pid"}
nlohmann::json to_json(const AppInfo& app);

struct AppsError {
  struct Script {
    applescript::AppleScriptError error;
  };
  struct Exited {
    int32_t code;
    std::string stderr_text;
  };
  struct MissingTcc {
    std::string permission;
  };
  struct Malformed {
    std::string what;
  };
  std::variant<Script, Exited, MissingTcc, Malformed> v;

  std::string text() const;
};

// One line per visible process: bundle id, tab, name, tab, pid.
extern const std::string_view LIST_APPS_SCRIPT;

inline constexpr std::chrono::milliseconds kListLimit{30000};
inline constexpr std::chrono::milliseconds kFocusLimit{10000};

// A missing permission first, then a non-zero exit.
std::expected<void, AppsError> check_ok(const applescript::AppleScriptResult& r);
// The lister's output as rows; one bad line fails it all.
std::expected<std::vector<AppInfo>, AppsError> parse_listing(std::string_view out);
// A signed 32-bit decimal: an optional "+" or "-", then digits only.
std::optional<int32_t> parse_pid(std::string_view s);
// `application id "<target>"` for a bundle id (a "." and no space), else
// `application "<target>"`; the target stays one AppleScript string.
std::string app_reference(std::string_view target);

boost::asio::awaitable<std::expected<std::vector<AppInfo>, AppsError>> list_apps();
boost::asio::awaitable<std::expected<void, AppsError>> focus_app(std::string target);

}  // namespace tools::cua::apps
