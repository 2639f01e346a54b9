// A scripted loopback HTTP(S) server (tests/peers/http_peer.py) and a
// throw-away certificate authority for it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/test_ca.h"

namespace testsupport {

class HttpPeer {
 public:
  // Plain HTTP without `tls`; files live in `dir`.
  HttpPeer(const std::filesystem::path& dir, std::optional<TestCa> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Replaces the routes: an object keyed by path (see http_peer.py).
  void set_routes(const nlohmann::json& routes);
  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string base_url() const;
  int port() const { return process_.port; }

 private:
  std::filesystem::path routes_, log_;
  bool tls_ = false;
  PeerProcess process_;
};

}  // namespace testsupport
