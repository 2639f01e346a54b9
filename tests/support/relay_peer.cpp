#include "support/relay_peer.h"

#include <sstream>

#include "support/support.h"

namespace testsupport {

RelayPeer::RelayPeer(const std::filesystem::path& dir, std::optional<TestCa> tls, int frames,
                     const std::vector<std::string>& extra)
    : log_(dir / "relay.jsonl"), tls_(tls.has_value()) {
  write_file(log_, "");
  std::vector<std::string> args{"--log", log_.string(), "--frames", std::to_string(frames)};
  args.insert(args.end(), extra.begin(), extra.end());
  process_ = start_peer_process("relay.py", std::move(args), tls);
}

RelayPeer::~RelayPeer() { stop_peer_process(process_); }

std::string RelayPeer::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(process_.port) + path;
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
