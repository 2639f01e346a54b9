#include "platform/sim/sim_world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "util/fd.h"
#include "util/file.h"
#include "util/log.h"

namespace platform::sim {
namespace {

nlohmann::json load(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return default_world();
  auto doc = nlohmann::json::parse(*text, nullptr, false);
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
  if (auto repeated = repeated_window_id(w.doc)) {
    // Capture and accessibility would each find a different window: a fixture
    // error that must not pass silently.
    std::fprintf(stderr, "vornik-agent: simulated Mac world %s: %s\n", w.path.c_str(), repeated->c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  ++w.generation;
}

// Writes `text` to a fresh sibling and renames it over `path`.
bool replace_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  util::Fd fd(mkstemp(tmp.data()));
  if (!fd) return false;
  bool ok = fchmod(fd.get(), 0644) == 0 && util::write_all(fd.get(), text);
  ok = fd.close() && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// An exclusive flock on "<path>.lock", held for the object's life.
struct FileLock {
  util::Fd fd;  // closing releases the lock
  explicit FileLock(const std::string& path) : fd(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd) (void)util::lock_file(fd.get(), LOCK_EX);
  }
};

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

bool edit_file(const std::string& path, const std::function<void(nlohmann::json&)>& edit,
               const nlohmann::json& missing) {
  FileLock lock(path);
  if (!lock.fd) return false;
  nlohmann::json doc;
  if (auto text = util::read_file_or_errno(path)) {
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
  } else if (text.error() == ENOENT) {
    doc = missing;
  } else {
    return false;
  }
  edit(doc);
  return replace_file(path, doc.dump(2));
}

void change_locked(World& w, const std::function<void(nlohmann::json&)>& change) {
  // The file first, from the world as it was, for a file that has gone missing.
  if (!w.path.empty() && !edit_file(w.path, change, w.doc))
    logging::warn("simulated Mac world not written back", {{"path", w.path}});
  change(w.doc);
}

void set_permission(nlohmann::json& doc, const char* name, bool granted) {
  auto& p = doc["permissions"];
  if (!p.is_object()) p = nlohmann::json::object();
  p[name] = granted;
}

std::optional<std::string> repeated_window_id(const nlohmann::json& doc) {
  auto apps = doc.find("apps");
  if (apps == doc.end() || !apps->is_array()) return std::nullopt;
  std::map<uint32_t, int64_t> owner;  // window id -> pid
  for (const auto& a : *apps) {
    if (!a.is_object()) continue;
    auto windows = a.find("windows");
    if (windows == a.end() || !windows->is_array()) continue;
    int64_t pid = get_or(a, "pid", int64_t{0});
    for (const auto& win : *windows) {
      if (!win.is_object()) continue;
      // Read as the capture stand-in reads it: a missing id is 0.
      uint32_t id = get_or(win, "id", uint32_t{0});
      auto [it, fresh] = owner.emplace(id, pid);
      if (!fresh)
        return "window id " + std::to_string(id) + " belongs to pid " + std::to_string(it->second) + " and pid " +
               std::to_string(pid) + " (window ids are unique across all apps)";
    }
  }
  return std::nullopt;
}

void reload() {
  World& w = world();
  std::lock_guard lock(w.mu);
  fill(w);
}

}  // namespace platform::sim
