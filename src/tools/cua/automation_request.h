// The apps that are candidates for the Automation permission (Apple events),
// which of them are installed, and asking macOS for the permission app by
// app (each ask is an activation the system may answer with its prompt).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tools::cua::automation_request {

struct Candidate {
  std::string_view name;
  std::string_view bundle_id;
  std::string_view category;  // system, apple, browser, comms, productivity, editor
};

extern const std::array<Candidate, 32> AUTOMATION_CANDIDATES;

struct InstalledApp {
  std::string name;
  std::string bundle_id;
  std::string category;
  bool installed = false;
};
// {"bundle_id", "category", "installed", "name"}
nlohmann::json to_json(const InstalledApp& app);

struct ProbeOutcome {
  std::string app;
  bool granted = false;
  std::optional<std::string> error;  // null when granted
};
// {"app", "error" (text or null), "granted"}
nlohmann::json to_json(const ProbeOutcome& outcome);

struct Timings {
  std::chrono::milliseconds probe{120000};
  std::chrono::milliseconds refront{2000};
};
// Tests may shrink these before use.
Timings& timings();

// The desktop app, brought back to the front after the probes.
inline constexpr std::string_view kDesktopAppBundleId = "ai.vornik.app";

// Every candidate in table order. Blocks: one Spotlight query per candidate.
std::vector<InstalledApp> list_installed();
// Finder and System Events always; otherwise whether Spotlight finds a bundle
// with exactly this identifier. Never fails: any problem is false.
bool bundle_installed(std::string_view bundle_id);

// Asks for the permission for each name in turn, then brings the desktop app
// back to the front. Blank names are skipped.
boost::asio::awaitable<std::vector<ProbeOutcome>> batch_probe(std::vector<std::string> names);

}  // namespace tools::cua::automation_request
