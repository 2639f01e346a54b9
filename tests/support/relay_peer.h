// The scripted phone relay (tests/peers/relay.py) as a child process on
// loopback, over ws or, with a test CA's certificate, wss.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/test_ca.h"

namespace testsupport {

class RelayPeer {
 public:
  // `frames`: binary messages after the join before the ping (then stop).
  // `extra`: more arguments, e.g. {"--script", "flood"} for a hostile relay.
  RelayPeer(const std::filesystem::path& dir, std::optional<TestCa> tls, int frames,
            const std::vector<std::string>& extra = {});
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // ws(s)://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/relay/s1") const;
  int port() const { return process_.port; }
  // The log so far, one record per line.
  std::vector<nlohmann::json> records() const;

 private:
  std::filesystem::path log_;
  bool tls_;
  PeerProcess process_;
};

}  // namespace testsupport
