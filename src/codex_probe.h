// Finds the Codex CLI and reports its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace codex_probe {

struct CodexStatus {
  bool installed = false;
  std::optional<std::string> version;  // left out of JSON when absent
  std::string codex_home;
  uint64_t session_count = 0;
  bool logged_in = false;
};

// The record in its declared key order (frames).
nlohmann::ordered_json to_json(const CodexStatus& s);

// Never fails: what it cannot find shows as not installed, no version, 0 sessions.
// Blocks its caller (each candidate probed for up to 3 s).
CodexStatus detect();

}  // namespace codex_probe
