#include "codex_sessions/poller.h"

namespace codex_sessions {

std::vector<std::string> poll_changed_rollouts(RolloutBaseline&) { return {}; }

}  // namespace codex_sessions
