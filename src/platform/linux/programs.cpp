// The world's "programs" section names a stand-in for a system program;
// without one the Mac's own path is used (absent on Linux, so starting it fails).
#include "platform/programs.h"

#include "platform/linux/sim_world.h"

namespace platform {

std::string program_path(std::string_view name) {
  auto& w = sim::world();
  std::lock_guard lock(w.mu);
  auto programs = w.doc.find("programs");
  if (programs != w.doc.end() && programs->is_object()) {
    auto it = programs->find(std::string(name));
    if (it != programs->end() && it->is_string()) return it->get<std::string>();
  }
  return "/usr/bin/" + std::string(name);
}

}  // namespace platform
