// The simulated Mac names stand-in programs under "programs"; anything it
// does not name is looked for where macOS keeps it.
#include "platform/programs.h"

#include <mutex>

#include "platform/sim/sim_world.h"

namespace platform {

std::string program_path(std::string_view name) {
  auto& w = sim::world();
  {
    std::lock_guard lock(w.mu);
    auto programs = w.doc.find("programs");
    if (programs != w.doc.end() && programs->is_object()) {
      auto it = programs->find(std::string(name));
      if (it != programs->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "/usr/bin/" + std::string(name);
}

}  // namespace platform
