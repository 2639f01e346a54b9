// The shared workspace (NSWorkspace, NSRunningApplication) and the user's environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

enum class ActivationPolicy { regular, accessory, prohibited };

struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> name;         // localizedName
  std::optional<std::string> bundle_id;    // bundleIdentifier
  std::optional<std::string> bundle_path;  // bundleURL as a path
  ActivationPolicy policy = ActivationPolicy::regular;
  bool active = false;
  bool hidden = false;
};

// runningApplications, in the workspace's order.
std::vector<RunningApp> running_apps();
// frontmostApplication's process id.
std::optional<int32_t> frontmost_pid();
// activateWithOptions: with all windows. Nullopt when no app runs with that pid,
// else whether the system accepted the request.
std::optional<bool> activate(int32_t pid);

// URLForApplicationWithBundleIdentifier: the bundle's path, if the system knows one.
std::optional<std::string> url_for_bundle_id(const std::string& bundle_id);

struct OpenError {
  std::string description;
};
// openApplicationAtURL:configuration:completionHandler:, waited for on the calling
// thread. The value is the opened app's pid, or nullopt when no app came back.
std::expected<std::optional<int32_t>, OpenError> open_application(const std::string& bundle_path, bool activates);

// NSHomeDirectory.
std::string home_dir();
// The folder that stands for "/" when looking for the system's application folders.
std::string system_root();
// NSLocale.preferredLanguages.
std::vector<std::string> preferred_languages();

}  // namespace platform::workspace
