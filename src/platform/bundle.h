// Application bundles (NSBundle): identifier, localizations, Info.plist values and resources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace platform::bundle {

struct Bundle {
  std::string path;
};

// NSBundle(path:): nullopt when no bundle can be opened there.
std::optional<Bundle> open(const std::string& path);
// bundleIdentifier.
std::optional<std::string> identifier(const Bundle& b);
// localizations, e.g. ["de", "en"].
std::vector<std::string> localizations(const Bundle& b);
// preferredLocalizationsFromArray:forPreferences:, most preferred first.
std::vector<std::string> preferred_localizations(const Bundle& b, const std::vector<std::string>& available,
                                                 const std::vector<std::string>& preferences);
// pathForResource:ofType: (localization nullopt) or pathForResource:ofType:inDirectory:forLocalization:.
std::optional<std::string> resource_path(const Bundle& b, const std::string& name, const std::string& type,
                                         const std::optional<std::string>& localization = std::nullopt);
// NSDictionary(contentsOfFile:) for property lists and .strings files; nullopt when
// the file is missing, unreadable or not a dictionary. Values: strings, numbers,
// bools, arrays and objects.
std::optional<nlohmann::json> read_dictionary(const std::string& path);
// objectForInfoDictionaryKey:.
std::optional<nlohmann::json> info_value(const Bundle& b, const std::string& key);

}  // namespace platform::bundle
