#include "support/backend_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/support.h"

extern char** environ;

namespace testsupport {

struct PyBackend::Impl {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::thread reader;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<nlohmann::json> events;
  bool ended = false;
};

PyBackend::PyBackend(const TestCa* tls, std::string host) : impl_(std::make_shared<Impl>()) {
  std::vector<std::string> argv = {"/usr/bin/python3", peers_dir() + "/backend.py", "--host", host};
  if (tls) {
    argv.insert(argv.end(), {"--tls-cert", tls->server_cert.string(), "--tls-key", tls->server_key.string()});
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&impl_->pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start backend.py");
  impl_->to_child = in[1];
  impl_->from_child = out[0];
  impl_->reader = std::thread([st = impl_] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(st->from_child, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard lock(st->mu);
        st->events.push_back(std::move(j));
        st->cv.notify_all();
      }
    }
    std::lock_guard lock(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  nlohmann::json listening;
  if (!wait_event([&](const nlohmann::json& e) {
        if (e.value("event", "") != "listening") return false;
        listening = e;
        return true;
      })) {
    throw std::runtime_error("backend.py did not start");
  }
  port_ = listening["port"].get<uint16_t>();
}

PyBackend::~PyBackend() {
  close(impl_->to_child);  // end of input ends the backend
  int status;
  for (int i = 0; i < 100 && waitpid(impl_->pid, &status, WNOHANG) == 0; ++i) usleep(20000);
  if (waitpid(impl_->pid, &status, WNOHANG) == 0) {
    kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, &status, 0);
  }
  impl_->reader.join();
  close(impl_->from_child);
}

void PyBackend::command(const nlohmann::json& cmd) {
  std::string line = cmd.dump() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(impl_->to_child, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("backend.py is gone");
    off += static_cast<size_t>(n);
  }
}

std::vector<nlohmann::json> PyBackend::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

std::vector<std::string> PyBackend::texts(int conn) const {
  std::vector<std::string> out;
  for (auto& e : events()) {
    if (e.value("event", "") == "text" && e.value("conn", -1) == conn) out.push_back(e["data"]);
  }
  return out;
}

bool PyBackend::wait_until(const std::function<bool()>& pred, double timeout_s) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(timeout_s));
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

bool PyBackend::wait_event(const std::function<bool(const nlohmann::json&)>& pred, double timeout_s) const {
  return wait_until(
      [&] {
        for (auto& e : events())
          if (pred(e)) return true;
        return false;
      },
      timeout_s);
}

}  // namespace testsupport
