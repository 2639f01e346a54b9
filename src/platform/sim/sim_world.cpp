#include "platform/sim/sim_world.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/log.h"

namespace platform::sim {
namespace {

nlohmann::json load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return default_world();
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    logging::warn("simulated Mac world unreadable", {{"path", path}});
    return default_world();
  }
  return doc;
}

void fill(World& w) {
  const char* p = std::getenv("VORNIK_SIM_MAC");
  w.path = p ? p : "";
  w.doc = w.path.empty() ? default_world() : load(w.path);
  ++w.generation;
}

}  // namespace

nlohmann::json default_world() {
  return nlohmann::json{
      {"displays", nlohmann::json::array({{{"id", 1}, {"main", true}, {"frame", {0, 0, 1440, 900}}, {"scale", 2.0}}})},
      {"permissions", {{"accessibility", false}, {"screen_recording", false}}},
  };
}

World& world() {
  static World* w = [] {
    auto* n = new World;
    fill(*n);
    return n;
  }();
  return *w;
}

nlohmann::json read_fresh() {
  World& w = world();
  {
    std::lock_guard lock(w.mu);
    if (w.path.empty()) return w.doc;
  }
  return load(w.path);
}

void persist_locked(World& w) {
  if (w.path.empty()) return;
  std::string tmp = w.path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << w.doc.dump(2);
  }
  std::rename(tmp.c_str(), w.path.c_str());
}

void reload() {
  World& w = world();
  std::lock_guard lock(w.mu);
  fill(w);
}

}  // namespace platform::sim
