#include "support/chromium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace testsupport {
namespace {

struct Shared {
  std::mutex mu;
  std::unique_ptr<TempDir> profile;
  pid_t pid = -1;
  std::string devtools;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Processes whose command line names `marker`.
std::vector<pid_t> naming(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits meanwhile fails the read (ESRCH): read_file gives what it got and never throws.
    if (testsupport::read_file(e.path() / "cmdline").find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

void stop_locked(Shared& s) {
  if (s.pid > 0) {
    // The browser leads its own process group: its zygote and renderers go with it.
    kill(-s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    // Renderers are children of the zygote, not of us: wait until they are gone too.
    const pid_t group = s.pid;
    testsupport::wait_until([group] { return kill(-group, 0) != 0 || (kill(-group, SIGKILL), false); },
                            std::chrono::seconds(10));
    s.pid = -1;
    // The crash handlers end once the browser is gone.
    const std::string marker = s.profile->path.string();
    testsupport::wait_until(
        [&marker] {
          auto left = naming(marker);
          for (pid_t p : left) kill(p, SIGKILL);
          return left.empty();
        },
        std::chrono::seconds(10));
  }
  s.devtools.clear();
  s.profile.reset();
}

// Stops the browser after the last test of the executable.
struct StopAfterTests : ::testing::Environment {
  void TearDown() override { stop_chromium(); }
};
[[maybe_unused]] ::testing::Environment* const kStopper = ::testing::AddGlobalTestEnvironment(new StopAfterTests);

}  // namespace

const std::string& chromium_devtools() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (!s.devtools.empty()) return s.devtools;
  s.profile = std::make_unique<TempDir>();
  // Tabs share two renderers: a test that opens dozens of tabs starts a few processes beside the other
  // tests, not one per tab.
  std::vector<std::string> argv = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--remote-debugging-port=0",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--user-data-dir=" + (s.profile->path / "profile").string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--renderer-process-limit=2",
                                   "--window-size=1280,900",
                                   "about:blank"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string log = (s.profile->path / "chromium.log").string();
  // Configuration and crash reports stay in the temporary folder; the crash
  // handlers, which leave the browser's process group, then name it too.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=") && !std::string_view(*e).starts_with("XDG_CACHE_HOME="))
      env_entries.push_back(*e);
  env_entries.push_back("XDG_CONFIG_HOME=" + (s.profile->path / "config").string());
  env_entries.push_back("XDG_CACHE_HOME=" + (s.profile->path / "cache").string());
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test run takes the browser with it
    if (getppid() != parent) _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  s.pid = pid;
  // Chromium writes its port and browser path into the profile once it listens.
  auto port_file = s.profile->path / "profile/DevToolsActivePort";
  bool exited = false;
  bool listening = testsupport::wait_until(
      [&] {
        // "<port>\n/devtools/browser/<36-character id>", written once the browser listens.
        std::string text = testsupport::read_file(port_file);
        auto nl = text.find('\n');
        if (nl != std::string::npos) {
          std::string port = text.substr(0, nl);
          std::string path = text.substr(nl + 1);
          while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
          constexpr std::string_view kPrefix = "/devtools/browser/";
          if (path.starts_with(kPrefix) && path.size() == kPrefix.size() + 36) {
            s.devtools = "ws://127.0.0.1:" + port + path;
            return true;
          }
        }
        int status = 0;
        exited = waitpid(pid, &status, WNOHANG) == pid;
        return exited;
      },
      std::chrono::seconds(60));
  if (exited) {
    s.pid = -1;
    throw std::runtime_error("chromium exited: " + testsupport::read_file(log));
  }
  if (!listening) {
    stop_locked(s);
    throw std::runtime_error("chromium did not listen: " + testsupport::read_file(log));
  }
  return s.devtools;
}

int chromium_pid() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  return s.pid;
}

void stop_chromium() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  stop_locked(s);
}

int chromium_processes() {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (!s.profile) return 0;
  return static_cast<int>(naming(s.profile->path.string()).size());
}

}  // namespace testsupport
