#include "platform/sim/sim_mac.h"

#include <chrono>
#include <thread>

#include "platform/sim/sim_world.h"

namespace platform::sim {
namespace {

std::vector<SimDisplay> parse_displays(const nlohmann::json& doc) {
  std::vector<SimDisplay> out;
  auto it = doc.find("displays");
  // A world that does not mention displays has the fresh Mac's one.
  if (it == doc.end()) return parse_displays(default_world());
  if (!it->is_array()) return out;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    SimDisplay s;
    s.id = d.value("id", 0u);
    s.main = d.value("main", false);
    if (auto r = parse_rect(d.value("frame", nlohmann::json()))) s.frame = *r;
    s.scale = d.value("scale", 1.0);
    if (!(s.scale > 0)) s.scale = 1;
    s.color = parse_color(d.value("color", nlohmann::json()), 0x1e2a38);
    s.motion = d.value("motion", false);
    out.push_back(s);
  }
  return out;
}

std::vector<SimApp> parse_apps(const nlohmann::json& doc) {
  std::vector<SimApp> out;
  auto it = doc.find("apps");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_object()) out.push_back(parse_app(a));
  return out;
}

std::optional<std::string> opt_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<Rect> parse_rect(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  for (const auto& v : j)
    if (!v.is_number()) return std::nullopt;
  return Rect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

uint32_t parse_color(const nlohmann::json& j, uint32_t fallback) {
  if (!j.is_string()) return fallback;
  auto s = j.get<std::string>();
  if (s.size() != 7 || s[0] != '#') return fallback;
  try {
    return static_cast<uint32_t>(std::stoul(s.substr(1), nullptr, 16));
  } catch (...) {
    return fallback;
  }
}

SimApp parse_app(const nlohmann::json& a) {
  SimApp s;
  s.pid = a.value("pid", 0);
  s.bundle_id = opt_string(a, "bundle_id");
  s.name = opt_string(a, "name");
  s.bundle_path = opt_string(a, "bundle_path");
  s.policy = a.value("policy", std::string("regular"));
  s.hidden = a.value("hidden", false);
  s.activatable = a.value("activatable", true);
  if (auto w = a.find("windows"); w != a.end() && w->is_array()) {
    for (const auto& jw : *w) {
      if (!jw.is_object()) continue;
      SimWindow sw;
      sw.id = jw.value("id", 0u);
      sw.title = jw.value("title", std::string());
      if (auto r = parse_rect(jw.value("frame", nlohmann::json()))) sw.frame = *r;
      sw.layer = jw.value("layer", int64_t{0});
      sw.on_screen = jw.value("on_screen", true);
      // A stable colour per window id when the world gives none.
      uint32_t h = sw.id * 2654435761u;
      sw.color = parse_color(jw.value("color", nlohmann::json()), (h >> 8) & 0xffffff);
      s.windows.push_back(sw);
    }
  }
  return s;
}

std::optional<SimDisplay> main_display(const std::vector<SimDisplay>& ds) {
  for (const auto& d : ds)
    if (d.main) return d;
  if (ds.empty()) return std::nullopt;
  return ds.front();
}

Screen screen() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  Screen s;
  s.displays = parse_displays(w.doc);
  s.apps = parse_apps(w.doc);
  s.frontmost = w.doc.value("frontmost", 0);
  if (auto c = w.doc.find("cursor");
      c != w.doc.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number()) {
    s.cursor_x = (*c)[0].get<double>();
    s.cursor_y = (*c)[1].get<double>();
  } else if (auto m = main_display(s.displays)) {
    s.cursor_x = m->frame.x + m->frame.w / 2;
    s.cursor_y = m->frame.y + m->frame.h / 2;
  }
  return s;
}

std::vector<SimDisplay> displays() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return parse_displays(w.doc);
}

std::vector<SimApp> apps() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return parse_apps(w.doc);
}

Fault fault(const char* key) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  Fault f;
  auto fs = w.doc.find("faults");
  if (fs == w.doc.end() || !fs->is_object()) return f;
  auto it = fs->find(key);
  if (it == fs->end() || !it->is_object()) return f;
  f.delay_ms = it->value("delay_ms", int64_t{0});
  f.error = opt_string(*it, "error");
  f.no_app = it->value("no_app", false);
  f.after_ms = it->value("after_ms", int64_t{-1});
  return f;
}

void delay(const Fault& f) {
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
}

}  // namespace platform::sim
