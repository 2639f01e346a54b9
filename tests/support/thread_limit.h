// An agent run as a user of its own, held to a limit on threads
// (RLIMIT_NPROC) once its blocking pool is idle: the pool can then start no
// thread, and every job handed to it is refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/backend_peer.h"

namespace testsupport {

// Why no agent can be held to a thread limit here (running it as another user
// takes root, and setpriv and prlimit from util-linux), or empty.
std::string thread_limit_unavailable();

// `vornik-agent connect` run as `uid`, with `home` as its home holding its
// state.json and mac.json, against the backend listening on `backend_port`.
BackgroundProgram agent_as(uid_t uid, const std::filesystem::path& home, uint16_t backend_port);

// Waits until the blocking pool of `pid` has no thread: a job ran there, so
// its thread retires 10 s after that job and the count falls below its peak.
// A new pool thread would raise it again. Start only once every other thread
// that ends on its own has gone.
bool wait_pool_emptied(pid_t pid, std::chrono::milliseconds limit);

// Sets the soft limit of `pid`, run as `uid`. Lowering another user's limit
// takes CAP_SYS_RESOURCE, which a container's root may lack: prlimit runs as
// that user instead, as the process's owner may.
bool set_soft_thread_limit(pid_t pid, uid_t uid, const std::string& soft);

// Whether a thread of `pid` carries this name (/proc/<pid>/task/*/comm).
bool has_thread_named(pid_t pid, const std::string& name);

}  // namespace testsupport
