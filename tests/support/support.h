// Test helpers: temporary folders and running the built binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it on destruction.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& rel) const { return path / rel; }
};

void write_file(const std::filesystem::path& p, std::string_view content);
// A file with a little content, its folders made as needed.
inline void touch(const std::filesystem::path& p, std::string_view content = "x") { write_file(p, content); }
std::string read_file(const std::filesystem::path& p);  // "" when missing

// How long a test waits, by default, for what must happen. ThreadSanitizer runs 5-15 times slower, and
// slower again on a machine shared with other builds; a wait whose condition holds ends at once, so only a
// failing test pays for it. The one default of every wait helper: pass a limit only where the test needs
// another (a long set-up, a wait that is expected to run out).
inline constexpr std::chrono::seconds kWaitLimit{60};

// Whether this build runs under AddressSanitizer, whose allocator keeps freed
// memory (its quarantine, per-thread caches, shadow pages): memory figures
// measured there get that much more room.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether this build runs under ThreadSanitizer, whose shadow and history grow
// with every byte the agent touches: a peak measured there says little about
// what the agent holds, so memory bounds are asserted in the other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Polls `pred` every 10 ms until it holds or `limit` passes; its last answer.
// Tests wait for the condition they assert, never for a proxy or a fixed time. A count is waited for
// with `>= n`, then asserted exactly: a poll may step over an exact count.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit);

struct RunResult {
  int exit_code = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// Runs the built vornik-agent with `args`. `env` entries are set on top of the
// test's own environment; a nullopt value unsets the variable.
RunResult run_agent(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {}, double timeout_s = 30,
                    const std::string& stdin_data = "");

// Where run_agent_killed kills the agent: at its `nth` file-system event
// in the folder `watched` (which must exist) of the kinds in `mask`
// (inotify's IN_CREATE, IN_OPEN, IN_MODIFY, ...).
struct KillAt {
  std::filesystem::path watched;
  uint32_t mask = 0;
  int nth = 1;
};
// Runs the built vornik-agent as run_agent does and kills it (SIGKILL, with
// its children) at that event: exit_code -1 when it was killed, its own
// status when it ended first.
RunResult run_agent_killed(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const KillAt& at,
                           double timeout_s = 30);

// Runs any program the same way (argv[0] searched on PATH).
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {}, double timeout_s = 30,
                      const std::string& stdin_data = "");

// This process's resident memory in KiB (VmRSS), for bounds on what a test
// makes the agent hold.
long long rss_kib();
// The peak resident memory in KiB (VmHWM) of process `pid` (this process when
// 0); 0 when it cannot be read.
long long peak_kib(int pid = 0);
// Starts the peak of process `pid` (this process when 0) afresh at its
// present resident memory, so that peak_kib() shows what comes after.
void reset_peak(int pid = 0);

std::string agent_bin();
std::string peers_dir();
std::string source_dir();

}  // namespace testsupport
