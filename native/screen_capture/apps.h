// The bridge's workspace side, for its entry points and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"

namespace screen_capture {

struct InstalledApp {
  std::string name;       // localized display name
  std::string file;       // bundle folder name without ".app"
  std::string bundle_id;  // bundle identifier
  std::string url;        // the bundle's path
};

// The application folders, computed on first use and kept.
std::vector<std::string> app_dirs();
// Installed apps: folders in order, first identifier wins.
std::vector<InstalledApp> installed_apps();
// The display name of a bundle: loctable, strings, Info.plist, then `file`.
std::string local_name(const platform::bundle::Bundle& b, const std::string& file);
// The application-list JSON text.
std::optional<std::string> apps_json(bool include_installed);
// Opens the app a query names: pid, -1 when nothing matches, -2 on failure or time-out.
int32_t launch(const std::string& query);

}  // namespace screen_capture
