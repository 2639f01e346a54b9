#include "support/relay_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/support.h"

extern char** environ;

namespace testsupport {

RelayPeer::RelayPeer(const std::filesystem::path& dir, std::optional<TestCa> tls, int frames)
    : log_(dir / "relay.jsonl"), tls_(tls.has_value()) {
  write_file(log_, "");
  std::vector<std::string> argv{"/usr/bin/python3", peers_dir() + "/relay.py", "--log", log_.string(),
                                "--frames",         std::to_string(frames)};
  if (tls) argv.insert(argv.end(), {"--cert", tls->server_cert.string(), "--key", tls->server_key.string()});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the relay peer");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (!line.starts_with("PORT ")) throw std::runtime_error("relay peer did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

RelayPeer::~RelayPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string RelayPeer::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> RelayPeer::records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log_));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));  // a line still being written waits for the next look
  }
  return out;
}

}  // namespace testsupport
