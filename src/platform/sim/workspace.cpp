// The workspace of the simulated Mac: the "apps", "frontmost" and "launch" sections.
#include "platform/workspace.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/bundle.h"
#include "platform/sim/sim_mac.h"
#include "platform/sim/sim_world.h"

namespace platform::workspace {
namespace fs = std::filesystem;
namespace {

ActivationPolicy policy_of(const std::string& p) {
  if (p == "accessory") return ActivationPolicy::accessory;
  if (p == "prohibited") return ActivationPolicy::prohibited;
  return ActivationPolicy::regular;
}

nlohmann::json* app_entry(nlohmann::json& doc, int32_t pid) {
  auto it = doc.find("apps");
  if (it == doc.end() || !it->is_array()) return nullptr;
  for (auto& a : *it)
    if (a.is_object() && a.value("pid", 0) == pid) return &a;
  return nullptr;
}

std::string string_key(const char* key, std::string fallback) {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  auto it = w.doc.find(key);
  if (it != w.doc.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// The folders Launch Services knows applications in.
std::vector<std::string> known_app_folders() {
  std::string root = system_root();
  return {root + "/Applications", root + "/Applications/Utilities", root + "/System/Applications",
          root + "/System/Applications/Utilities", home_dir() + "/Applications"};
}

std::string display_name(const bundle::Bundle& b) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto v = bundle::info_value(b, key);
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  }
  return fs::path(b.path).stem().string();
}

}  // namespace

std::vector<RunningApp> running_apps() {
  auto s = sim::screen();
  std::vector<RunningApp> out;
  for (const auto& a : s.apps) {
    RunningApp r;
    r.pid = a.pid;
    r.name = a.name;
    r.bundle_id = a.bundle_id;
    r.bundle_path = a.bundle_path;
    r.policy = policy_of(a.policy);
    r.active = s.frontmost != 0 && a.pid == s.frontmost;
    r.hidden = a.hidden;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<int32_t> frontmost_pid() {
  auto s = sim::screen();
  if (s.frontmost == 0) return std::nullopt;
  for (const auto& a : s.apps)
    if (a.pid == s.frontmost) return a.pid;
  return std::nullopt;
}

std::optional<bool> activate(int32_t pid) {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  auto* a = app_entry(w.doc, pid);
  if (!a) return std::nullopt;
  if (!a->value("activatable", true)) return false;
  sim::change_locked(w, [pid](nlohmann::json& doc) {
    doc["frontmost"] = pid;
    if (auto* entry = app_entry(doc, pid)) (*entry)["hidden"] = false;
  });
  return true;
}

std::optional<std::string> url_for_bundle_id(const std::string& bundle_id) {
  for (const auto& dir : known_app_folders()) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (!name.ends_with(".app")) continue;
      auto b = bundle::open(it->path().string());
      if (b && bundle::identifier(*b) == bundle_id) return b->path;
    }
  }
  for (const auto& a : sim::apps())
    if (a.bundle_id == bundle_id && a.bundle_path) return a.bundle_path;
  return std::nullopt;
}

std::expected<std::optional<int32_t>, OpenError> open_application(const std::string& bundle_path, bool activates) {
  auto f = sim::fault("launch");
  sim::delay(f);
  if (f.error) return std::unexpected(OpenError{*f.error});
  auto b = bundle::open(bundle_path);
  if (!b) return std::unexpected(OpenError{"The application could not be found."});
  auto id = bundle::identifier(*b);
  if (f.no_app) return std::optional<int32_t>();
  std::string name = display_name(*b);

  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  int32_t pid = 0;
  int32_t top = 999;
  if (auto apps = w.doc.find("apps"); apps != w.doc.end() && apps->is_array()) {
    for (auto& a : *apps) {
      if (!a.is_object()) continue;
      top = std::max(top, a.value("pid", 0));
      if (id && a.value("bundle_id", std::string()) == *id && pid == 0) pid = a.value("pid", 0);
    }
  }
  std::optional<nlohmann::json> entry;  // a new running app
  if (pid == 0) {
    const nlohmann::json launch = w.doc.value("launch", nlohmann::json::object());
    pid = std::max(launch.is_object() ? launch.value("next_pid", 0) : 0, top + 1);
    entry = {{"pid", pid}, {"name", name}, {"bundle_path", bundle_path}, {"policy", "regular"}, {"hidden", false}};
    if (id) {
      (*entry)["bundle_id"] = *id;
      auto t = launch.is_object() ? launch.find("templates") : launch.end();
      if (t != launch.end() && t->is_object())
        if (auto e = t->find(*id); e != t->end() && e->is_object())
          for (auto& [k, v] : e->items())
            if (k != "pid") (*entry)[k] = v;
    }
    // Window ids stay unique across the world, as on a Mac.
    if (entry->contains("windows")) {
      nlohmann::json after = {{"apps", w.doc.value("apps", nlohmann::json::array())}};
      if (!after["apps"].is_array()) after["apps"] = nlohmann::json::array();
      after["apps"].push_back(*entry);
      if (auto repeated = sim::repeated_window_id(after))
        return std::unexpected(
            OpenError{"the launch template of " + id.value_or(name) + " repeats a window id: " + *repeated});
    }
  }
  sim::change_locked(w, [&](nlohmann::json& doc) {
    if (entry) {
      auto& apps = doc["apps"];
      if (!apps.is_array()) apps = nlohmann::json::array();
      if (!app_entry(doc, pid)) apps.push_back(*entry);
      auto& launch = doc["launch"];
      if (!launch.is_object()) launch = nlohmann::json::object();
      launch["next_pid"] = std::max(launch.value("next_pid", 0), pid + 1);
    }
    if (activates) doc["frontmost"] = pid;
  });
  return std::optional<int32_t>(pid);
}

std::string home_dir() {
  const char* env = std::getenv("HOME");
  std::string fallback = env ? env : "";
  if (fallback.empty())
    if (auto* pw = getpwuid(getuid())) fallback = pw->pw_dir;
  return string_key("home", fallback);
}

std::string system_root() { return string_key("fs_root", ""); }

std::vector<std::string> preferred_languages() {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  std::vector<std::string> out;
  auto it = w.doc.find("languages");
  if (it != w.doc.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) out.push_back(l.get<std::string>());
  if (it == w.doc.end()) out.push_back("en");
  return out;
}

}  // namespace platform::workspace
