// The simulated Mac: one JSON world named by VORNIK_SIM_MAC (docs/simulated-mac.md).
// Every Linux stand-in of the platform seam reads its own section of it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "util/json.h"

namespace platform::sim {

struct World {
  std::mutex mu;            // guards doc; never held across a sleep or a callback
  nlohmann::json doc;       // the world as loaded, changed in memory by the stand-ins
  std::string path;         // the file it came from; empty for a fresh Mac
  uint64_t generation = 0;  // bumped on every (re)load, so caches built from doc can tell
};

// The process's world, loaded on first use. Deliberately leaked so detached
// work that outlives main() can still reach it. Without VORNIK_SIM_MAC (or
// with an unreadable file) it is a fresh Mac: one display, no apps, nothing
// granted. A world that repeats a window id is refused: the process stops
// with status 101 and the repeated id on standard error.
World& world();

// The world file as it is on disk now, for state a test may flip while the
// agent runs (permissions). Falls back to the in-memory world when there is no file.
nlohmann::json read_fresh();

// Applies `change` to the in-memory world and writes the same change back to
// the world file, so the next process sees it (caller holds w.mu). The file is
// re-read as it is now, changed and replaced by a rename, all under
// edit_file's lock: what others wrote there meanwhile (a test flipping a
// permission while the agent runs) stays, and only this change is added.
void change_locked(World& w, const std::function<void(nlohmann::json&)>& change);

// Sets permissions.<name>, making "permissions" an object when it is not one.
void set_permission(nlohmann::json& doc, const char* name, bool granted);

// Edits a world file in place for anyone who shares it with a running agent:
// takes an exclusive flock on the sibling "<path>.lock", reads the file (a
// missing one reads as `missing`), applies `edit` and replaces the file by a
// rename. False, with the file untouched, when it does not hold a JSON object
// or cannot be written.
bool edit_file(const std::string& path, const std::function<void(nlohmann::json&)>& edit,
               const nlohmann::json& missing = nlohmann::json::object());

// Window ids are unique across the whole world, as window numbers are on a
// Mac: the first id two windows share, as a sentence naming it and both
// owners; nullopt when none repeats.
std::optional<std::string> repeated_window_id(const nlohmann::json& doc);

// Re-reads VORNIK_SIM_MAC into the process's world (tests).
void reload();

// The fresh Mac's document.
nlohmann::json default_world();

// A key's value when it has the default's JSON type; the default otherwise
// (a malformed fixture must not throw inside a stand-in).
template <class T>
T get_or(const nlohmann::json& j, const char* key, T def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end()) return def;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : def;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : def;
  } else if constexpr (std::is_floating_point_v<T>) {
    return it->is_number() ? it->get<T>() : def;
  } else {
    return it->is_number_integer() ? it->get<T>() : def;
  }
}

}  // namespace platform::sim
