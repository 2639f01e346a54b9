// Finds Codex sessions whose rollout file changed since the last poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace codex_service {

struct RolloutState {
  uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;  // nanosecond precision
};
using RolloutBaseline = std::map<std::string, RolloutState>;

// Stored by a first poll that found no rollout file, so that the next poll is
// no longer a first one. No session id can equal it.
inline constexpr std::string_view kBaselinePlaceholder{"\0baseline", 9};

// Reads and updates `baseline`; the first call on an empty map only records.
// Watches the three newest day folders of the store's "sessions" folder.
// Blocking file-system reads; never fails.
std::vector<std::string> poll_changed_rollouts(RolloutBaseline& baseline);
// The same over a given sessions folder.
std::vector<std::string> poll_changed_rollouts(RolloutBaseline& baseline, const std::filesystem::path& sessions);

}  // namespace codex_service
