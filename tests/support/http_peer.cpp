#include "support/http_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/support.h"

extern char** environ;

namespace testsupport {

HttpPeer::HttpPeer(const std::filesystem::path& dir, std::optional<TestCa> tls)
    : routes_(dir / "routes.json"), log_(dir / "requests.jsonl"), tls_(tls.has_value()) {
  write_file(routes_, "{}");
  write_file(log_, "");
  std::vector<std::string> argv{"python3",    peers_dir() + "/http_peer.py", "--routes", routes_.string(), "--log",
                                log_.string()};
  if (tls) {
    argv.insert(argv.end(), {"--cert", tls->server_cert.string(), "--key", tls->server_key.string()});
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (!line.starts_with("PORT ")) throw std::runtime_error("http peer did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

HttpPeer::~HttpPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void HttpPeer::set_routes(const nlohmann::json& routes) {
  // Replace by rename so the server never reads a half-written file.
  auto tmp = routes_;
  tmp += ".tmp";
  write_file(tmp, routes.dump());
  std::filesystem::rename(tmp, routes_);
}

std::vector<nlohmann::json> HttpPeer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log_));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string HttpPeer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
