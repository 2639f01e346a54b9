#include "platform/screen_recording.h"

#include "platform/sim/sim_requests.h"
#include "platform/sim/sim_world.h"

namespace platform {

// Re-read on every call: a test may flip the permission while the agent runs.
bool screen_recording_preflight() {
  auto doc = sim::read_fresh();
  return doc.value("/permissions/screen_recording"_json_pointer, false);
}

bool screen_recording_request() {
  sim::note_request("screen_recording");
  auto doc = sim::read_fresh();
  // "requests": {"screen_recording": "grant"} makes a request grant the permission.
  if (doc.value("/requests/screen_recording"_json_pointer, std::string()) == "grant") {
    auto& w = sim::world();
    std::lock_guard lock(w.mu);
    sim::change_locked(w, [](nlohmann::json& doc) { sim::set_permission(doc, "screen_recording", true); });
    return true;
  }
  return doc.value("/permissions/screen_recording"_json_pointer, false);
}

}  // namespace platform
