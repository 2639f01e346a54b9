// Test view of the simulated accessibility trees (world key "ax"): live
// element count, the calls made, and text typed into an app's focused element.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

// One accessibility message as the stand-in received it.
struct AxCall {
  std::string op;  // "create", "copy", "settable", "set", "actions", "perform", "timeout"
  int32_t pid = 0;
  std::string element;  // the element's fixture id, or its path from the app ("/", "/0/2")
  std::string name;     // attribute or action name
  float timeout_s = 0;  // the element's own messaging time-out when called (0: the default)
  int32_t result = 0;   // AXError
};

std::vector<AxCall> ax_calls();
void clear_ax_calls();

// Elements handed out and not yet released.
int64_t live_ax_elements();

// Re-reads the trees from the world; earlier elements turn invalid.
void reset_ax();

// Unicode typed to `pid` (nullopt: the frontmost app) goes into the value of
// that app's focused element. Called by the event stand-in.
void ax_deliver_text(std::optional<int32_t> pid, const std::string& utf8);

}  // namespace platform::sim
