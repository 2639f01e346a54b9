#include "tools/cua/apps.h"

#include <charconv>

#include "tools/cua/text.h"

namespace tools::cua::apps {

const std::string_view LIST_APPS_SCRIPT =
    "set out to {}\n"
    "tell application \"System Events\"\n"
    "    set procs to (every application process whose background only is false)\n"
    "    repeat with p in procs\n"
    "        try\n"
    "            set bid to bundle identifier of p\n"
    "        on error\n"
    "            set bid to \"missing value\"\n"
    "        end try\n"
    "        set pname to name of p\n"
    "        set ppid to unix id of p\n"
    "        set end of out to (bid & tab & pname & tab & ppid)\n"
    "    end repeat\n"
    "end tell\n"
    "set AppleScript's text item delimiters to linefeed\n"
    "return out as text";

nlohmann::json to_json(const AppInfo& app) {
  nlohmann::json out = nlohmann::json::object();
  out["bundle_id"] = app.bundle_id ? nlohmann::json(*app.bundle_id) : nlohmann::json(nullptr);
  out["name"] = app.name;
  out["pid"] = app.pid;
  return out;
}

std::string AppsError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Script>) return e.error.text();
        if constexpr (std::is_same_v<T, Exited>)
          return "osascript exited " + std::to_string(e.code) + ": " + e.stderr_text;
        if constexpr (std::is_same_v<T, MissingTcc>) return "missing TCC: " + e.permission;
        if constexpr (std::is_same_v<T, Malformed>) return "malformed osascript output: " + e.what;
      },
      v);
}

std::expected<void, AppsError> check_ok(const applescript::AppleScriptResult& r) {
  if (r.missing_tcc) return std::unexpected(AppsError{AppsError::MissingTcc{*r.missing_tcc}});
  if (r.exit_code != 0) return std::unexpected(AppsError{AppsError::Exited{r.exit_code, r.stderr_text}});
  return {};
}

std::optional<int32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

std::string escape_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::expected<std::vector<AppInfo>, AppsError> parse_listing(std::string_view out) {
  std::vector<AppInfo> rows;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto tab1 = line.find('\t');
    auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::unexpected(AppsError{AppsError::Malformed{std::string(line)}});
    std::string_view bundle = line.substr(0, tab1);
    std::string_view name = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view pid_text = line.substr(tab2 + 1);
    auto pid = parse_pid(text::trim(pid_text));
    if (!pid) return std::unexpected(AppsError{AppsError::Malformed{"bad pid: " + std::string(pid_text)}});
    AppInfo app;
    if (bundle != "missing value") app.bundle_id = std::string(bundle);
    app.name = std::string(name);
    app.pid = *pid;
    rows.push_back(std::move(app));
  }
  return rows;
}

std::string app_reference(std::string_view target) {
  bool bundle_id = target.find('.') != std::string_view::npos && target.find(' ') == std::string_view::npos;
  return std::string(bundle_id ? "application id \"" : "application \"") + escape_literal(target) + "\"";
}

boost::asio::awaitable<std::expected<std::vector<AppInfo>, AppsError>> list_apps() {
  auto ran = co_await applescript::run(std::string(LIST_APPS_SCRIPT), kListLimit);
  if (!ran) co_return std::unexpected(AppsError{AppsError::Script{std::move(ran.error())}});
  if (auto ok = check_ok(*ran); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return parse_listing(ran->stdout_text);
}

boost::asio::awaitable<std::expected<void, AppsError>> focus_app(std::string target) {
  std::string script = "tell " + app_reference(target) + " to activate";
  auto ran = co_await applescript::run(std::move(script), kFocusLimit);
  if (!ran) co_return std::unexpected(AppsError{AppsError::Script{std::move(ran.error())}});
  co_return check_ok(*ran);
}

}  // namespace tools::cua::apps
