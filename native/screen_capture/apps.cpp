// Applications and display queries: running and installed apps, launching,
// activation, the frontmost process and the main display's geometry.
#include "screen_capture/apps.h"

#include <filesystem>
#include <set>

#include "platform/bundle.h"
#include "platform/display.h"
#include "platform/workspace.h"
#include "screen_capture/bridge.h"
#include "screen_capture/screen_capture.h"
#include "util/json.h"
#include "util/text.h"

namespace screen_capture {
namespace fs = std::filesystem;
namespace {

std::mutex& app_dirs_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<std::vector<std::string>>& app_dirs_slot() {
  static auto* s = new std::optional<std::vector<std::string>>;
  return *s;
}

std::optional<std::string> text_value(const std::optional<nlohmann::json>& v) {
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> first_name_in(const nlohmann::json& dict) {
  if (!dict.is_object()) return std::nullopt;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = dict.find(key);
    if (it != dict.end())
      if (auto t = text_value(*it)) return t;
  }
  return std::nullopt;
}

// The last path component without its extension ("" for no path).
std::string file_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return "";
  return fs::path(path).stem().string();
}

}  // namespace

std::vector<std::string> app_dirs() {
  std::lock_guard lock(app_dirs_mu());
  auto& slot = app_dirs_slot();
  if (!slot) {
    std::string root = platform::workspace::system_root();
    slot = std::vector<std::string>{root + "/Applications", root + "/Applications/Utilities",
                                    root + "/System/Applications", root + "/System/Applications/Utilities",
                                    platform::workspace::home_dir() + "/Applications"};
  }
  return *slot;
}

void reset_app_dirs() {
  std::lock_guard lock(app_dirs_mu());
  app_dirs_slot().reset();
}

std::string local_name(const platform::bundle::Bundle& b, const std::string& file) {
  namespace bundle = platform::bundle;
  auto locs = bundle::localizations(b);
  std::optional<std::string> chosen;
  if (!locs.empty()) {
    auto pref = bundle::preferred_localizations(b, locs, platform::workspace::preferred_languages());
    if (!pref.empty()) chosen = pref.front();
  }
  if (chosen) {
    if (auto p = bundle::resource_path(b, "InfoPlist", "loctable"))
      if (auto table = bundle::read_dictionary(*p))
        if (auto it = table->find(*chosen); it != table->end())
          if (auto n = first_name_in(*it)) return *n;
    if (auto p = bundle::resource_path(b, "InfoPlist", "strings", chosen))
      if (auto dict = bundle::read_dictionary(*p))
        if (auto n = first_name_in(*dict)) return *n;
  }
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"})
    if (auto t = text_value(bundle::info_value(b, key))) return *t;
  return file;
}

std::vector<InstalledApp> installed_apps() {
  std::set<std::string> seen;
  std::vector<InstalledApp> out;
  for (const auto& dir : app_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.size() < 4 || !name.ends_with(".app")) continue;
      auto b = platform::bundle::open(it->path().string());
      if (!b) continue;
      auto id = platform::bundle::identifier(*b);
      if (!id || !seen.insert(*id).second) continue;
      std::string file = name.substr(0, name.size() - 4);
      out.push_back({local_name(*b, file), file, *id, it->path().string()});
    }
  }
  return out;
}

std::optional<std::string> apps_json(bool include_installed) {
  auto running = nlohmann::json::array();
  for (const auto& a : platform::workspace::running_apps()) {
    if (a.policy != platform::workspace::ActivationPolicy::regular) continue;
    running.push_back({{"name", a.name.value_or("")},
                       {"file", a.bundle_path ? file_of(*a.bundle_path) : std::string()},
                       {"bundle_id", a.bundle_id.value_or("")},
                       {"pid", a.pid},
                       {"active", a.active},
                       {"hidden", a.hidden}});
  }
  auto installed = nlohmann::json::array();
  if (include_installed)
    for (const auto& i : installed_apps())
      installed.push_back({{"name", i.name}, {"file", i.file}, {"bundle_id", i.bundle_id}});
  try {
    return util::dump(nlohmann::json{{"running", std::move(running)}, {"installed", std::move(installed)}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int32_t launch(const std::string& query) {
  std::optional<std::string> target = platform::workspace::url_for_bundle_id(query);
  if (!target) {
    std::string q = util::lower(query);
    for (const auto& app : installed_apps()) {
      if (util::lower(app.name) == q || util::lower(app.file) == q) {
        target = app.url;
        break;
      }
    }
  }
  if (!target) return -1;
  auto cells = std::make_shared<Cells<int32_t>>(-2);
  run_blocking(cells, timings().launch, [url = *target](Cells<int32_t>& c) {
    auto r = platform::workspace::open_application(url, /*activates=*/false);
    if (r && *r) c.status.store(**r);
    c.done();
  });
  // A completion after the limit may still land in the cell; the launch reports what it holds.
  return cells->status.load();
}

}  // namespace screen_capture

extern "C" {

char* mac_apps_json(int32_t include_installed) {
  auto text = screen_capture::apps_json(include_installed != 0);
  return text ? screen_capture::copy_out(*text) : nullptr;
}

int32_t mac_launch(const char* query) { return screen_capture::launch(query ? query : ""); }

int32_t mac_activate(int32_t pid) {
  auto r = platform::workspace::activate(pid);
  return r && *r ? 1 : 0;
}

int32_t mac_front_pid(void) { return platform::workspace::frontmost_pid().value_or(0); }

int32_t mac_display_info(double* out) {
  uint32_t id = platform::main_display_id();
  auto b = platform::display_bounds(id);
  out[0] = b.x;
  out[1] = b.y;
  out[2] = b.w;
  out[3] = b.h;
  out[4] = static_cast<double>(platform::display_pixels_wide(id));
  out[5] = static_cast<double>(platform::display_pixels_high(id));
  return 0;
}

}  // extern "C"
