#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/support.h"

extern char** environ;

namespace testsupport {

PeerProcess start_peer_process(const std::string& script, std::vector<std::string> args,
                               const std::optional<TestCa>& tls) {
  std::vector<std::string> argv{"/usr/bin/python3", peers_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (tls) argv.insert(argv.end(), {"--cert", tls->server_cert.string(), "--key", tls->server_key.string()});
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  PeerProcess peer;
  int rc = posix_spawn(&peer.pid, argv[0].c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + script);
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (!line.starts_with("PORT ")) {
    stop_peer_process(peer);
    throw std::runtime_error(script + " did not start: " + line);
  }
  peer.port = std::stoi(line.substr(5));
  return peer;
}

void stop_peer_process(const PeerProcess& peer) {
  if (peer.pid <= 0) return;
  kill(peer.pid, SIGKILL);
  waitpid(peer.pid, nullptr, 0);
}

}  // namespace testsupport
