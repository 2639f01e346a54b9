// Enrollment: trades the user session token that the desktop app prints for a
// device token and id, stores them in the state file and prints a summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace enroll {

struct EnrollArgs {
  std::string session_token;
  std::string display_name = "Mac";
  std::string platform = "macos";
  std::optional<std::string> hostname;  // none: detected
};

// One request to the backend; on success the summary has been printed.
util::Result<void> run(const EnrollArgs& args);

// The node name uname reports, or "unknown-host" when it is not UTF-8.
std::string detect_hostname();

// The advice to add to a failed send, chosen from its error text.
std::optional<std::string> network_hint(std::string_view send_error);

}  // namespace enroll
