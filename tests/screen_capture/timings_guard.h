// Puts the capture bridge's timing record back when a test that shortened it ends.
#pragma once

#include "screen_capture/bridge.h"

struct TimingsGuard {
  screen_capture::Timings saved = screen_capture::timings();
  ~TimingsGuard() { screen_capture::timings() = saved; }
};
