// Screen Recording permission entry points.
#include "platform/screen_recording.h"
#include "screen_capture/screen_capture.h"

extern "C" int32_t mac_screen_recording_preflight(void) { return platform::screen_recording_preflight() ? 1 : 0; }

extern "C" int32_t mac_screen_recording_request(void) { return platform::screen_recording_request() ? 1 : 0; }
