// Continues a Codex CLI session with a new prompt: one `codex exec resume`
// child per call, registered as a background process (bash_tail/bash_kill see
// it), at most one running turn per session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tools/core/types.h"
#include "util/async_mutex.h"

namespace tools::codex::resume {

struct Timings {
  // Writing the prompt into the child's standard input; past it the child is
  // killed and the call fails like a failed write.
  std::chrono::milliseconds stdin_limit{30000};
  // How often the waiter asks the registry whether the turn's child still runs.
  std::chrono::milliseconds wait_poll{2000};
};
Timings& timings();

// Output kept per stream of a resumed turn.
inline constexpr size_t kOutputCap = 1048576;

// One lock per session id; holding it means a turn of that session runs. The
// map's own lock is held only to look up, create or remove one entry. Only the
// waiter of a finished turn removes entries (when nobody else holds a handle).
struct SessionLocks {
  util::AsyncMutex lock;
  std::map<std::string, std::shared_ptr<util::AsyncMutex>> sessions;
};
// Built on first use and never destroyed: waiters may outlive main.
SessionLocks& session_locks();

// Arguments: session_id, prompt, cwd (required texts), model, request_id.
// Returns {cwd, pid, request_id, session_id, started_at_unix_ms} as soon as the
// child is registered; the turn goes on in the background.
boost::asio::awaitable<tools::ToolResult> run(tools::json args);

}  // namespace tools::codex::resume
