// The front half of the look-and-act tools: which app a name means, which
// apps are off limits, bringing an app to the front, its window screenshot,
// what was last seen of each process (seen_elements()), and the two markers shared with
// the desktop app in the state folder ("cua_stop", "cua_using.json").
// Everything here blocks; callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/core/types.h"
#include "tools/cua/ax.h"

namespace tools::cua::state {

// The app a look-and-act or browser call works on.
struct AppHit {
  std::string name;
  std::string bundle_id;  // empty when the app list has none
  int32_t pid = 0;
  bool operator==(const AppHit&) const = default;
};

// The last window screenshot of a process: its frame in screen points and
// the image's size in pixels.
struct ShotFrame {
  double x = 0, y = 0, width = 0, height = 0;
  double image_width = 0, image_height = 0;
  bool operator==(const ShotFrame&) const = default;
};

// What the agent last saw of one process.
struct Seen {
  std::optional<ShotFrame> shot;
  std::vector<ax::AxRef> elements;  // element N is the one numbered N in the last read
};

// Held only to look up, copy or replace an entry; never across an
// accessibility call, an event post or a bridge call.
struct SeenMap {
  std::mutex mu;
  std::unordered_map<int32_t, Seen> by_pid;
};

// The process-wide store, built on first use and never freed.
SeenMap& seen_elements();

struct Timings {
  std::chrono::milliseconds window_wait{6000};  // launch: poll while whole elapsed seconds <= 5
  std::chrono::milliseconds window_poll{250};
  std::chrono::milliseconds front_settle{250};
  uint64_t stop_fresh_ms = 120'000;  // an Esc younger than this stops the gated tools
  int32_t shot_max_edge = 1440;
  double shot_quality = 0.7;
  // Reading an app (snapshot).
  std::chrono::milliseconds read_deadline{5000};
  size_t read_max_lines = 420;
  size_t read_max_size = 14'999;  // the walk stops once the text is larger than this
  uint32_t read_max_depth = 40;
  // Settling after an action.
  std::chrono::milliseconds settle_first{350};
  std::chrono::milliseconds settle_poll{300};
  std::chrono::milliseconds settle_max{5000};
  // Pointer work.
  std::chrono::milliseconds pointer_restore{60};
  std::chrono::milliseconds drag_step{16};
};
// Tests may shrink these before use.
Timings& timings();

// The bundle ids and the app names computer use refuses, in their order.
const std::vector<std::string_view>& blocked_bundle_ids();
const std::vector<std::string_view>& blocked_app_names();

// $HOME (or "/tmp" when unset) / "Library/Application Support/ai.vornik.agent".
std::filesystem::path state_dir();

// Fails with the "stopped_by_user" text while the Esc marker is fresh.
std::expected<void, ToolError> check_stop();
// The same check against a given clock reading (Unix milliseconds).
std::expected<void, ToolError> check_stop_at(uint64_t now_ms);
// The Esc stamp when "cua_stop" holds one (exposed for the remote session).
std::optional<uint64_t> read_stop_stamp();

// Writes "cua_using.json" = {"app", "at", "what"}; failures are ignored.
void note_using(std::string_view app, std::string_view what);
// The one writer of "cua_using.json": compact JSON through a temporary
// sibling and a rename, so the desktop app never reads half a note. Before
// a process's first note it clears the temporary notes killed runs left.
// Returns false when it could not be written.
bool write_using(const nlohmann::json& note);
// Removes from `dir` the temporary notes of writers that are gone: those of
// processes that no longer exist, and at start-up those with this process's
// own id (left by an earlier process that had it). Nothing else is touched.
void remove_abandoned_notes(const std::filesystem::path& dir);

bool is_blocked(std::string_view name, std::string_view bundle_id);
bool matches(std::string_view query, std::string_view name, std::string_view file, std::string_view bundle_id);

// The bridge's app list ({"running": […], "installed": […]}); empty lists
// when the bridge gives nothing or no JSON.
nlohmann::json apps_json(bool include_installed);

std::expected<AppHit, ToolError> resolve_app(std::string_view query);
// Activates the app, raises it through accessibility, then waits a moment.
void front(int32_t pid);
// The app's window as {"format", "height", "image_b64", "width"}; remembers
// the frame in seen_elements() beside the last read's elements.
std::expected<nlohmann::json, ToolError> shoot(const AppHit& app, std::optional<ax::Rect> want);

}  // namespace tools::cua::state
