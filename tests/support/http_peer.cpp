#include "support/http_peer.h"

#include <sstream>

#include "support/support.h"

namespace testsupport {

HttpPeer::HttpPeer(const std::filesystem::path& dir, std::optional<TestCa> tls)
    : routes_(dir / "routes.json"), log_(dir / "requests.jsonl"), tls_(tls.has_value()) {
  write_file(routes_, "{}");
  write_file(log_, "");
  process_ = start_peer_process("http_peer.py", {"--routes", routes_.string(), "--log", log_.string()}, tls);
}

HttpPeer::~HttpPeer() { stop_peer_process(process_); }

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
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(process_.port);
}

}  // namespace testsupport
