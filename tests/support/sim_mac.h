// A simulated Mac for in-process tests: writes a world file, points
// VORNIK_SIM_MAC at it and reloads the process's world.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/support.h"

namespace testsupport {

struct SimMac {
  TempDir dir;
  std::filesystem::path file;  // the world file

  // `world` is stored as given, with "fs_root" and "home" defaulting to folders in `dir`.
  explicit SimMac(nlohmann::json world = nlohmann::json::object());
  // Replaces the world (same defaults) and reloads it.
  void set(nlohmann::json world);
  // The world as the stand-ins hold it now.
  nlohmann::json current() const;
  // Changes the in-memory world under its lock.
  void edit(const std::function<void(nlohmann::json&)>& f);
  // Changes the world file the way another program sharing it with a running
  // agent does: under its lock, replaced atomically. The in-memory world stays.
  void edit_file(const std::function<void(nlohmann::json&)>& f);
  // The world file as it is now.
  nlohmann::json on_disk() const;

  std::filesystem::path root() const { return dir / "root"; }
  std::filesystem::path home() const { return dir / "home"; }
};

// Writes an .app bundle: Contents/Info.plist from `info` (string values), and for each
// localization a Resources/<loc>.lproj/InfoPlist.strings from its strings.
std::filesystem::path make_bundle(const std::filesystem::path& folder, const std::string& name,
                                  const std::map<std::string, std::string>& info,
                                  const std::map<std::string, std::map<std::string, std::string>>& strings = {});

// An XML property list of one dictionary (string values, or nested dictionaries).
std::string plist_xml(const nlohmann::json& dict);

}  // namespace testsupport
