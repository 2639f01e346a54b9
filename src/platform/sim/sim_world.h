// The simulated Mac: one JSON world named by VORNIK_SIM_MAC (docs/simulated-mac.md).
// Every Linux stand-in of the platform seam reads its own section of it.
#pragma once

#include <cstdint>
#include <mutex>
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
// with an unreadable file) it is a fresh Mac: one display, no apps, nothing granted.
World& world();

// The world file as it is on disk now, for state a test may flip while the
// agent runs (permissions). Falls back to the in-memory world when there is no file.
nlohmann::json read_fresh();

// Writes the in-memory world back to its file (caller holds world().mu).
// Used where a change must be visible to the next process (Keychain deletions).
void persist_locked(World& w);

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
