#include "tools/cua/state/state.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/accessibility.h"
#include "screen_capture/screen_capture.h"
#include "tools/cua/missing_tcc.h"
#include "tools/cua/text.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tools::cua::state {
namespace {

using json = nlohmann::json;

constexpr std::string_view kStoppedText =
    "stopped_by_user: 用户按了 Esc 让你停下。别再动他的 Mac，告诉他停在了哪一步、还差什么。";
constexpr std::string_view kNoWindowText = "no_window: 这个 App 现在没有窗口在屏幕上（最小化了，或在别的桌面）";
constexpr std::string_view kShotTimeoutText = "截图超时：这个窗口 8 秒没出图（可能卡住了），先看大纲";

std::string blocked_text(std::string_view name) {
  return "blocked_app: 「" + std::string(name) +
         "」不能由 Tamo 操作（终端、密码、系统设置、Tamo 自己都不碰）；要用户自己来。";
}

std::string no_app_text(std::string_view query, std::string_view open_names) {
  return "no_app: 没找到「" + std::string(query) + "」这个 App。开着的有：" + std::string(open_names) +
         "。没开的用它在访达里的名字（如「备忘录」）或 bundle id。";
}

// The temporary notes of write_using: ".cua_using.json.<pid>.<count>.tmp".
// The desktop app shares the folder, so only names of this pattern are ever
// removed.
constexpr std::string_view kNotePrefix = ".cua_using.json.", kNoteSuffix = ".tmp";

// The process id in the name of a temporary note; none for any other name.
std::optional<pid_t> note_writer(std::string_view name) {
  if (!name.starts_with(kNotePrefix) || !name.ends_with(kNoteSuffix)) return std::nullopt;
  name = name.substr(kNotePrefix.size(), name.size() - kNotePrefix.size() - kNoteSuffix.size());
  const size_t dot = name.find('.');
  const std::string_view id = name.substr(0, dot), count = dot == name.npos ? "" : name.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  pid_t pid = 0;
  if (!digits(id) || !digits(count) || std::from_chars(id.data(), id.data() + id.size(), pid).ec != std::errc() ||
      pid <= 0)
    return std::nullopt;
  return pid;
}

std::string cannot_open_text(std::string_view name, int32_t code) {
  return "「" + std::string(name) + "」打不开（" + std::to_string(code) + "）";
}

// A key of an app-list entry as text; missing or not text reads as empty.
std::string text_of(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int32_t pid_of(const json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("pid");
  if (it == entry.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int32_t>(it->get<int64_t>());
}

json list_of(const json& apps, const char* key) {
  if (!apps.is_object()) return json::array();
  auto it = apps.find(key);
  return it != apps.end() && it->is_array() ? *it : json::array();
}

// Polls until the launched app shows a focused window or any window, or the
// wait runs out. Without the Accessibility permission it only waits.
void wait_for_window(int32_t pid) {
  const auto& t = timings();
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < t.window_wait) {
    if (platform::ax_is_process_trusted()) {
      if (auto app = ax::app_ref(pid)) {  // with its 2 s messaging time-out
        if (ax::elem_attr(*app, "AXFocusedWindow")) return;
        if (!ax::elems_attr(*app, "AXWindows").empty()) return;
      }
    }
    std::this_thread::sleep_for(t.window_poll);
  }
}

}  // namespace

SeenMap& seen_elements() {
  static SeenMap* m = new SeenMap;  // leaked: abandoned look-and-act work may still reach it
  return *m;
}

Timings& timings() {
  static Timings t;
  return t;
}

const std::vector<std::string_view>& blocked_bundle_ids() {
  static const std::vector<std::string_view> ids = {
      "com.apple.Terminal",
      "com.googlecode.iterm2",
      "dev.warp.Warp-Stable",
      "net.kovidgoyal.kitty",
      "com.github.wez.wezterm",
      "org.alacritty",
      "io.alacritty",
      "com.mitchellh.ghostty",
      "co.zeit.hyper",
      "com.apple.keychainaccess",
      "com.apple.Passwords",
      "com.1password.1password",
      "com.agilebits.onepassword7",
      "com.bitwarden.desktop",
      "com.apple.systempreferences",
      "com.apple.SecurityAgent",
      "ai.vornik.app",
  };
  return ids;
}

const std::vector<std::string_view>& blocked_app_names() {
  static const std::vector<std::string_view> names = {
      "warp",
      "tamo",
      "iterm",
      "终端",
      "密码",
      "vor nik",
      "terminal",
      "passwords",
      "1password",
      "系统设置",
      "钥匙串访问",
      "keychain access",
      "system settings",
      "系统偏好设置",
      "system preferences",
  };
  return names;
}

std::filesystem::path state_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? home : "/tmp";
  return base / "Library/Application Support/ai.vornik.agent";
}

std::optional<uint64_t> read_stop_stamp() {
  auto raw = util::read_file(state_dir() / "cua_stop");
  if (!raw) return std::nullopt;
  std::string_view s = text::trim(*raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t stamp = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), stamp);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return stamp;
}

std::expected<void, ToolError> check_stop() { return check_stop_at(util::unix_ms()); }

std::expected<void, ToolError> check_stop_at(uint64_t now) {
  auto stamp = read_stop_stamp();
  if (!stamp) return {};
  uint64_t age = now > *stamp ? now - *stamp : 0;  // a stamp in the future counts as fresh
  if (age < timings().stop_fresh_ms) return std::unexpected(ToolError::failed(std::string(kStoppedText)));
  return {};
}

void remove_abandoned_notes(const std::filesystem::path& dir) {
  util::Dir folder(::opendir(dir.c_str()));
  if (!folder) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(folder.get())) {
    auto writer = note_writer(e->d_name);
    // Another process that is still there may be writing its note; one whose
    // id is ours wrote it before this process began.
    if (writer && (*writer == self || (::kill(*writer, 0) != 0 && errno == ESRCH)))
      ::unlinkat(folder.fd(), e->d_name, 0);
  }
}

bool write_using(const json& note) {
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  auto dir = state_dir();
  std::filesystem::create_directories(dir, ec);
  // Once per process, before its first note: the notes of killed runs.
  static const bool cleared = (remove_abandoned_notes(dir), true);
  (void)cleared;
  auto tmp = dir / (std::string(kNotePrefix) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
                    std::string(kNoteSuffix));
  return util::replace_file(dir / "cua_using.json", tmp, util::dump(note)).has_value();
}

void note_using(std::string_view app, std::string_view what) {
  json note = json::object();
  note["app"] = std::string(app);
  note["at"] = util::unix_ms();
  note["what"] = std::string(what);
  write_using(note);
}

bool is_blocked(std::string_view name, std::string_view bundle_id) {
  for (auto id : blocked_bundle_ids())
    if (util::ascii_iequal(id, bundle_id)) return true;
  std::string lower = util::lower(name);
  for (auto n : blocked_app_names())
    if (n == lower) return true;
  return false;
}

bool matches(std::string_view query, std::string_view name, std::string_view file, std::string_view bundle_id) {
  std::string q = util::lower(text::trim(query));
  if (q.empty()) return false;
  return q == util::lower(bundle_id) || q == util::lower(name) || q == util::lower(file);
}

json apps_json(bool include_installed) {
  json empty = {{"running", json::array()}, {"installed", json::array()}};
  char* raw = mac_apps_json(include_installed ? 1 : 0);
  if (!raw) return empty;
  std::string text = util::lossy_utf8(raw);
  mac_free_str(raw);
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return empty;
  return parsed;
}

std::expected<AppHit, ToolError> resolve_app(std::string_view query) {
  std::string_view trimmed = text::trim(query);
  if (is_blocked(trimmed, trimmed)) return std::unexpected(ToolError::failed(blocked_text(query)));

  json running = list_of(apps_json(false), "running");
  const json* hit = nullptr;
  for (const auto& a : running) {
    if (matches(query, text_of(a, "name"), text_of(a, "file"), text_of(a, "bundle_id"))) {
      hit = &a;
      break;
    }
  }
  std::string lower_query = util::lower(query);
  if (!hit && !lower_query.empty()) {
    for (const auto& a : running) {
      if (util::lower(text_of(a, "name")).find(lower_query) != std::string::npos) {
        hit = &a;
        break;
      }
    }
  }
  if (hit) {
    AppHit app{text_of(*hit, "name"), text_of(*hit, "bundle_id"), pid_of(*hit)};
    if (is_blocked(app.name, app.bundle_id)) return std::unexpected(ToolError::failed(blocked_text(app.name)));
    return app;  // a running app is neither activated nor waited for
  }

  json installed = list_of(apps_json(true), "installed");
  for (const auto& entry : installed) {
    std::string name = text_of(entry, "name"), bundle = text_of(entry, "bundle_id");
    if (!matches(query, name, text_of(entry, "file"), bundle)) continue;
    if (is_blocked(name, bundle)) return std::unexpected(ToolError::failed(blocked_text(name)));
    if (bundle.find('\0') != std::string::npos) return std::unexpected(ToolError::invalid_args("bad bundle id"));
    int32_t pid = mac_launch(bundle.c_str());
    if (pid <= 0) return std::unexpected(ToolError::failed(cannot_open_text(name, pid)));
    wait_for_window(pid);
    return AppHit{name, bundle, pid};
  }

  std::string names;
  size_t count = 0;
  for (const auto& a : running) {
    if (count == 30) break;
    if (!a.is_object()) continue;
    auto n = a.find("name");
    if (n == a.end() || !n->is_string() || n->get_ref<const std::string&>().empty()) continue;
    if (count++) names += "、";
    names += n->get<std::string>();
  }
  return std::unexpected(ToolError::failed(no_app_text(query, names)));
}

void front(int32_t pid) {
  mac_activate(pid);
  if (platform::ax_is_process_trusted()) {
    if (auto app = ax::app_ref(pid)) {  // with its 2 s messaging time-out
      (void)ax::set_bool(*app, "AXFrontmost", true);
    }
  }
  std::this_thread::sleep_for(timings().front_settle);
}

std::expected<json, ToolError> shoot(const AppHit& app, std::optional<ax::Rect> want) {
  if (mac_screen_recording_preflight() == 0)
    return std::unexpected(ToolError::failed(std::string(kMissingScreenRecording)));
  ax::Rect w = want.value_or(ax::Rect{});
  uint8_t* buf = nullptr;
  ssize_t len = 0;
  int32_t width = 0, height = 0;
  double frame[4] = {0, 0, 0, 0};
  int32_t status = mac_window_shot(app.pid, w.x, w.y, w.width, w.height, timings().shot_max_edge,
                                   timings().shot_quality, &buf, &len, &width, &height, frame);
  switch (status) {
    case 0:
      break;
    case 2:
      return std::unexpected(ToolError::failed(std::string(kNoWindowText)));
    case 3:
      return std::unexpected(ToolError::failed(std::string(kMissingScreenRecording)));
    case 5:
      return std::unexpected(ToolError::failed(std::string(kShotTimeoutText)));
    default:
      return std::unexpected(ToolError::failed("截图失败（" + std::to_string(status) + "）"));
  }
  std::string jpeg(reinterpret_cast<const char*>(buf), buf && len > 0 ? static_cast<size_t>(len) : 0);
  if (buf) mac_free(buf);
  {
    auto& seen = seen_elements();
    std::lock_guard lock(seen.mu);
    seen.by_pid[app.pid].shot =
        ShotFrame{frame[0], frame[1], frame[2], frame[3], static_cast<double>(width), static_cast<double>(height)};
  }
  json out = json::object();
  out["format"] = "jpeg";
  out["height"] = height;
  out["image_b64"] = util::base64::encode(jpeg);
  out["width"] = width;
  return out;
}

}  // namespace tools::cua::state
