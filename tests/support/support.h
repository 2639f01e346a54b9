// Test helpers: temporary folders and running the built binary.
#pragma once

#include <chrono>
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

// Polls `pred` every 10 ms until it holds or `limit` passes; its last answer.
// Tests wait for the condition they assert, never for a proxy or a fixed time.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));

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

// Runs any program the same way (argv[0] searched on PATH).
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {}, double timeout_s = 30,
                      const std::string& stdin_data = "");

// This process's resident memory in KiB (VmRSS), for bounds on what a test
// makes the agent hold.
long long rss_kib();

std::string agent_bin();
std::string peers_dir();
std::string source_dir();

}  // namespace testsupport
