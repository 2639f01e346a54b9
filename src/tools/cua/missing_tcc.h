// The failure a `mac:` tool gives when a privacy permission is missing,
// "missing_tcc:<permission>": the desktop app reads it to ask the user for
// that permission, so every tool words it here.
#pragma once

#include <string>
#include <string_view>

namespace tools::cua {

inline constexpr std::string_view kMissingAccessibility = "missing_tcc:accessibility";
inline constexpr std::string_view kMissingScreenRecording = "missing_tcc:screen_recording";
inline constexpr std::string_view kMissingBrowserAutomation = "missing_tcc:automation_browser";

// For a permission known only at run time, e.g. "automation:Finder" from an AppleScript error.
inline std::string missing_tcc(std::string_view permission) { return "missing_tcc:" + std::string(permission); }

}  // namespace tools::cua
