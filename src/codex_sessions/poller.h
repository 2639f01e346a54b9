// Finds Codex sessions whose rollout file changed since the last poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace codex_sessions {

struct RolloutState {
  uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;
};
using RolloutBaseline = std::map<std::string, RolloutState>;

// Reads and updates `baseline`; the first call on an empty map only records.
// Blocking file-system reads; never fails.
std::vector<std::string> poll_changed_rollouts(RolloutBaseline& baseline);

}  // namespace codex_sessions
