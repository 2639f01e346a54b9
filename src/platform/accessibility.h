// What the agent needs of the macOS Accessibility API (AXUIElement…).
// The computer-use primitives extend this seam with element access.
#pragma once

namespace platform {

// AXIsProcessTrusted: never prompts.
bool ax_is_process_trusted();
// AXIsProcessTrustedWithOptions with the prompt option.
bool ax_is_process_trusted_with_prompt(bool prompt);

}  // namespace platform
