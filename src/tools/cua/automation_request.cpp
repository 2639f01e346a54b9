#include "tools/cua/automation_request.h"

#include "platform/programs.h"
#include "tools/cua/applescript.h"
#include "tools/cua/apps.h"
#include "tools/cua/text.h"
#include "util/child.h"

namespace tools::cua::automation_request {

const std::array<Candidate, 32> AUTOMATION_CANDIDATES = {{
    {"System Events", "com.apple.systemevents", "system"},
    {"Finder", "com.apple.finder", "system"},
    {"Safari", "com.apple.Safari", "apple"},
    {"Mail", "com.apple.mail", "apple"},
    {"Messages", "com.apple.MobileSMS", "apple"},
    {"Calendar", "com.apple.iCal", "apple"},
    {"Notes", "com.apple.Notes", "apple"},
    {"Reminders", "com.apple.reminders", "apple"},
    {"Maps", "com.apple.Maps", "apple"},
    {"Music", "com.apple.Music", "apple"},
    {"Photos", "com.apple.Photos", "apple"},
    {"Preview", "com.apple.Preview", "apple"},
    {"Google Chrome", "com.google.Chrome", "browser"},
    {"Arc", "company.thebrowser.Browser", "browser"},
    {"Brave Browser", "com.brave.Browser", "browser"},
    {"Microsoft Edge", "com.microsoft.edgemac", "browser"},
    {"Firefox", "org.mozilla.firefox", "browser"},
    {"Slack", "com.tinyspeck.slackmacgap", "comms"},
    {"Discord", "com.hnc.Discord", "comms"},
    {"Zoom", "us.zoom.xos", "comms"},
    {"Telegram", "ru.keepcoder.Telegram", "comms"},
    {"WeChat", "com.tencent.xinWeChat", "comms"},
    {"Notion", "notion.id", "productivity"},
    {"Obsidian", "md.obsidian", "productivity"},
    {"Linear", "com.linear", "productivity"},
    {"Things", "com.culturedcode.ThingsMac", "productivity"},
    {"Visual Studio Code", "com.microsoft.VSCode", "editor"},
    {"Cursor", "com.todesktop.230313mzl4w4u92", "editor"},
    {"Xcode", "com.apple.dt.Xcode", "editor"},
    {"Sublime Text", "com.sublimetext.4", "editor"},
    {"iTerm2", "com.googlecode.iterm2", "editor"},
    {"Terminal", "com.apple.Terminal", "editor"},
}};

Timings& timings() {
  static Timings t;
  return t;
}

nlohmann::json to_json(const InstalledApp& app) {
  nlohmann::json out = nlohmann::json::object();
  out["bundle_id"] = app.bundle_id;
  out["category"] = app.category;
  out["installed"] = app.installed;
  out["name"] = app.name;
  return out;
}

nlohmann::json to_json(const ProbeOutcome& outcome) {
  nlohmann::json out = nlohmann::json::object();
  out["app"] = outcome.app;
  out["error"] = outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json(nullptr);
  out["granted"] = outcome.granted;
  return out;
}

bool bundle_installed(std::string_view bundle_id) {
  if (bundle_id == "com.apple.finder" || bundle_id == "com.apple.systemevents") return true;
  util::child::Spec spec;
  spec.program = platform::program_path("mdfind");
  spec.args = {"kMDItemCFBundleIdentifier == \"" + std::string(bundle_id) + "\""};
  spec.err = util::child::Stdio::Null;
  util::child::RunOptions options;
  options.timeout = std::chrono::hours(24 * 365 * 100);  // Spotlight is waited for, however long it takes
  auto ran = util::child::run(std::move(spec), options);
  if (!ran || !ran->status || ran->status->signaled || ran->status->value != 0) return false;
  return ran->out.find_first_not_of(" \t\n\f\r") != std::string::npos;
}

std::vector<InstalledApp> list_installed() {
  std::vector<InstalledApp> out;
  out.reserve(AUTOMATION_CANDIDATES.size());
  for (const auto& c : AUTOMATION_CANDIDATES)
    out.push_back(
        {std::string(c.name), std::string(c.bundle_id), std::string(c.category), bundle_installed(c.bundle_id)});
  return out;
}

boost::asio::awaitable<std::vector<ProbeOutcome>> batch_probe(std::vector<std::string> names) {
  std::vector<ProbeOutcome> outcomes;
  for (const auto& raw : names) {
    std::string name(text::trim(raw));
    if (name.empty()) continue;
    std::string script = "tell " + apps::app_reference(name) + " to activate";
    auto ran = co_await applescript::run(std::move(script), timings().probe);
    ProbeOutcome o{name, false, std::nullopt};
    if (!ran)
      o.error = ran.error().text();
    else if (ran->missing_tcc)
      o.error = *ran->missing_tcc;
    else if (ran->exit_code != 0)
      o.error = std::string(text::trim(ran->stderr_text));
    else
      o.granted = true;
    outcomes.push_back(std::move(o));
  }
  std::string refront = "tell application id \"" + std::string(kDesktopAppBundleId) + "\" to activate";
  (void)co_await applescript::run(std::move(refront), timings().refront);
  co_return outcomes;
}

}  // namespace tools::cua::automation_request
