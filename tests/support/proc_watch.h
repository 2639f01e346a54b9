// Process hygiene checks for tests that start children: no zombie (or any
// other) child left behind, and the descriptor count back where it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), 0 when gone.
char proc_state(pid_t pid);
// Children of this process (any state, zombies included).
std::vector<pid_t> child_pids();
int open_fd_count();
// Threads of process `pid` (this process when 0), from /proc/<pid>/status; 0 when gone.
size_t thread_count(pid_t pid = 0);

struct ProcWatch {
  int fds_before;
  ProcWatch();
  // Polls until this process has no child left, or the time passes.
  bool wait_children_gone(std::chrono::milliseconds limit);
  // Polls until the descriptor count is back to its value at construction.
  bool wait_fds_back(std::chrono::milliseconds limit);
  std::string fd_report() const;
};

}  // namespace testsupport
