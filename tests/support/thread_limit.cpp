#include "support/thread_limit.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/proc_watch.h"
#include "support/support.h"

namespace testsupport {

std::string thread_limit_unavailable() {
  if (geteuid() != 0) return "running the agent as a user the limit binds takes root";
  if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
    return "setpriv and prlimit (util-linux) are needed";
  return {};
}

BackgroundProgram agent_as(uid_t uid, const std::filesystem::path& home, uint16_t backend_port) {
  const std::string id = std::to_string(uid);
  return BackgroundProgram(
      {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", agent_bin(), "connect"},
      {{"HOME", home.string()},
       {"VORNIK_AGENT_TOKEN_FILE", (home / "state.json").string()},
       {"VORNIK_SIM_MAC", (home / "mac.json").string()},
       {"VORNIK_BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend_port)},
       {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
       {"VORNIK_LOG", std::nullopt},
       {"CODEX_HOME", std::nullopt},
       {"NO_COLOR", "1"}});
}

bool wait_pool_emptied(pid_t pid, std::chrono::milliseconds limit) {
  size_t peak = thread_count(pid);
  bool gone = false;
  bool fell = wait_until(
      [&] {
        size_t now = thread_count(pid);
        gone = now == 0;
        peak = std::max(peak, now);
        return gone || now < peak;
      },
      limit);
  return fell && !gone;
}

bool set_soft_thread_limit(pid_t pid, uid_t uid, const std::string& soft) {
  const std::string id = std::to_string(uid);
  auto r = run_program({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/prlimit",
                        "--pid", std::to_string(pid), "--nproc=" + soft + ":"});
  return r.exit_code == 0;
}

bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec), end;
  for (; !ec && tasks != end; tasks.increment(ec)) {
    std::ifstream comm(tasks->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace testsupport
