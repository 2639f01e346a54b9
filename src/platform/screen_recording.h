// The system's Screen Recording permission calls (CGPreflight/CGRequestScreenCaptureAccess).
#pragma once

namespace platform {

// Never prompts.
bool screen_recording_preflight();
// May show the system prompt the first time; does not wait for the answer.
bool screen_recording_request();

}  // namespace platform
