// A simulated Mac for one test: the world file in a temporary folder, loaded
// into this process, with the event and accessibility stand-ins reset.
#pragma once

#include <cstdlib>

#include "platform/linux/sim_ax.h"
#include "platform/linux/sim_events.h"
#include "platform/linux/sim_world.h"
#include "support/support.h"
#include "util/json.h"

namespace cuatest {

struct SimMac {
  testsupport::TempDir dir;
  std::filesystem::path file = dir / "world.json";

  explicit SimMac(const nlohmann::json& world) { load(world); }
  ~SimMac() { unsetenv("VORNIK_SIM_MAC"); }

  void load(const nlohmann::json& world) {
    testsupport::write_file(file, world.dump(2));
    setenv("VORNIK_SIM_MAC", file.c_str(), 1);
    platform::sim::reload();
    platform::sim::reset_events();
    platform::sim::reset_ax();
  }
};

}  // namespace cuatest
