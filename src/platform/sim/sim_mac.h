// Shared readers of the simulated Mac's sections used by the capture and
// workspace stand-ins (docs/simulated-mac.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"
#include "util/json.h"

namespace platform::sim {

struct SimDisplay {
  uint32_t id = 0;
  bool main = false;
  Rect frame;
  double scale = 1;
  uint32_t color = 0x1e2a38;
  bool motion = false;
};

struct SimWindow {
  uint32_t id = 0;
  std::string title;
  Rect frame;
  int64_t layer = 0;
  bool on_screen = true;
  uint32_t color = 0;
};

struct SimApp {
  int32_t pid = 0;
  std::optional<std::string> bundle_id, name, bundle_path;
  std::string policy = "regular";
  bool hidden = false;
  bool activatable = true;
  std::vector<SimWindow> windows;
};

// What the screen shows at one moment.
struct Screen {
  std::vector<SimDisplay> displays;
  std::vector<SimApp> apps;
  int32_t frontmost = 0;
  double cursor_x = 0, cursor_y = 0;
};

// A fault of the "faults" section.
struct Fault {
  int64_t delay_ms = 0;
  std::optional<std::string> error;
  bool no_app = false;
  int64_t after_ms = -1;
};

// Reads the world under its lock (the doc is copied only in parts).
Screen screen();
std::vector<SimDisplay> displays();
std::vector<SimApp> apps();
Fault fault(const char* key);
// Sleeps the fault's delay.
void delay(const Fault& f);

std::optional<Rect> parse_rect(const nlohmann::json& j);
uint32_t parse_color(const nlohmann::json& j, uint32_t fallback);
SimApp parse_app(const nlohmann::json& j);

// The main display: the one marked main, else the first; nullopt without displays.
std::optional<SimDisplay> main_display(const std::vector<SimDisplay>& ds);

}  // namespace platform::sim
