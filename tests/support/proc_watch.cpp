#include "support/proc_watch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/support.h"

namespace testsupport {

namespace {

// pid, state and parent from /proc/<pid>/stat; the name may hold blanks and parentheses.
bool read_stat(const std::string& path, char& state, pid_t& ppid) {
  std::string s;
  try {  // the process may vanish mid-read
    std::ifstream in(path);
    s.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return false;
  }
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 1));
  rest >> state >> ppid;
  return static_cast<bool>(rest);
}

template <class F>
bool poll_until(std::chrono::milliseconds limit, F ok) {
  return wait_until(ok, limit);
}

}  // namespace

size_t thread_count(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

char proc_state(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  if (!read_stat("/proc/" + std::to_string(pid) + "/stat", state, ppid)) return 0;
  return state;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  pid_t me = getpid();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t ppid;
    if (read_stat(e.path().string() + "/stat", state, ppid) && ppid == me) out.push_back(std::stoi(name));
  }
  return out;
}

int open_fd_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n - 1;  // the iterator's own descriptor
}

ProcWatch::ProcWatch() : fds_before(open_fd_count()) {}

bool ProcWatch::wait_children_gone(std::chrono::milliseconds limit) {
  return poll_until(limit, [] { return child_pids().empty(); });
}

bool ProcWatch::wait_fds_back(std::chrono::milliseconds limit) {
  return poll_until(limit, [&] { return open_fd_count() <= fds_before; });
}

std::string ProcWatch::fd_report() const {
  std::string out = "before " + std::to_string(fds_before) + ", now:";
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    out += " " + e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string();
  }
  return out;
}

}  // namespace testsupport
