#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornik-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits so tests that made read-only folders still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// run_program, and with `kill_at` the kill at a file-system event.
RunResult run_watched(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env, double timeout_s,
                      const std::string& stdin_data, const KillAt* kill_at) {
  // The watch is in place before the program starts, so no event is missed.
  int watch = -1;
  if (kill_at) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, kill_at->watched.c_str(), kill_at->mask) < 0)
      throw std::runtime_error("inotify watch of " + kill_at->watched.string() + ": " + std::strerror(errno));
  }
  int events = 0;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (stdin_data.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[4];
    int n = 0;
    int io = -1, ie = -1, ii = -1, iw = -1;
    if (out_open) io = n, fds[n++] = {out[0], POLLIN, 0};
    if (err_open) ie = n, fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) ii = n, fds[n++] = {in[1], POLLOUT, 0};
    if (watch >= 0) iw = n, fds[n++] = {watch, POLLIN, 0};
    poll(fds, n, static_cast<int>(left.count()));
    if (iw >= 0 && fds[iw].revents) {
      alignas(inotify_event) char ev[4096];
      ssize_t k = read(watch, ev, sizeof ev);
      for (ssize_t at = 0; at < k;
           at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(ev + at)->len))
        ++events;
      if (events >= kill_at->nth) {
        kill(-pid, SIGKILL);
        close(watch);
        watch = -1;
      }
    }
    char buf[65536];
    if (io >= 0 && fds[io].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0)
        out_open = false;
      else
        r.out.append(buf, static_cast<size_t>(k));
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0)
        err_open = false;
      else
        r.err.append(buf, static_cast<size_t>(k));
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in[1], stdin_data.data() + written, stdin_data.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      if (k <= 0 || written == stdin_data.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (watch >= 0) close(watch);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env, double timeout_s,
                      const std::string& stdin_data) {
  return run_watched(argv, env, timeout_s, stdin_data, nullptr);
}

RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                    double timeout_s, const std::string& stdin_data) {
  std::vector<std::string> argv{agent_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, timeout_s, stdin_data);
}

RunResult run_agent_killed(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const KillAt& at,
                           double timeout_s) {
  std::vector<std::string> argv{agent_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_watched(argv, env, timeout_s, "", &at);
}

std::string agent_bin() { return VORNIK_AGENT_BIN; }
std::string peers_dir() { return VORNIK_TEST_PEERS; }
std::string source_dir() { return VORNIK_SOURCE_DIR; }

namespace {

std::string proc_dir(int pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }

long long status_kib(int pid, const std::string& field) {
  std::ifstream status(proc_dir(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long long v = 0;
      status >> v;
      return v;
    }
  }
  return 0;
}

}  // namespace

long long rss_kib() { return status_kib(0, "VmRSS:"); }

long long peak_kib(int pid) { return status_kib(pid, "VmHWM:"); }

void reset_peak(int pid) { std::ofstream(proc_dir(pid) + "/clear_refs") << "5"; }

}  // namespace testsupport
