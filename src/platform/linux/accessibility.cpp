#include "platform/accessibility.h"

#include "platform/linux/sim_world.h"

namespace platform {

// Re-read on every call: a test may flip the permission while the agent runs.
bool ax_is_process_trusted() { return sim::read_fresh().value("/permissions/accessibility"_json_pointer, false); }

bool ax_is_process_trusted_with_prompt(bool prompt) {
  auto doc = sim::read_fresh();
  bool trusted = doc.value("/permissions/accessibility"_json_pointer, false);
  if (!trusted && prompt && doc.value("/requests/accessibility"_json_pointer, std::string()) == "grant") {
    auto& w = sim::world();
    std::lock_guard lock(w.mu);
    w.doc["permissions"]["accessibility"] = true;
    sim::persist_locked(w);
  }
  return trusted;
}

}  // namespace platform
