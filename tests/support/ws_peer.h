// An in-process WebSocket backend on loopback for session tests: records the
// upgrade request and every message per connection, and sends what a test
// asks for. Runs on a thread of its own; Beast stays in the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace testsupport {

struct PeerMessage {
  bool text = true;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

struct PeerConnection {
  std::string target;                                        // request target, e.g. "/ws/agent-sidecar"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::chrono::steady_clock::time_point opened;
  std::vector<PeerMessage> messages;
  std::vector<std::string> pongs;  // payloads of WebSocket pongs received
  bool closed = false;             // the agent's side is gone
};

class WsPeer {
 public:
  struct Options {
    int receive_buffer = 0;  // SO_RCVBUF of accepted sockets; 0 keeps the default
  };
  WsPeer();
  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t port() const;
  // ws://127.0.0.1:<port>/ws/agent-sidecar
  std::string url() const;

  // A copy of what connection `i` (0-based, in accept order) has seen so far.
  PeerConnection connection(size_t i) const;
  size_t connection_count() const;

  // Waits until `pred` holds (checked on every change) or the time is up.
  bool wait_until(const std::function<bool()>& pred, double timeout_s = kWaitLimit.count()) const;
  bool wait_messages(size_t conn, size_t n, double timeout_s = kWaitLimit.count()) const;

  // Sent on the latest connection, in call order, once its handshake is done.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  // A close handshake; the connection is dropped shortly after even if the
  // handshake does not finish.
  void close(uint16_t code, std::string reason);
  // Drops the TCP connection with a reset, without a close frame.
  void reset();
  // Stops reading after the read in flight; resume reads on.
  void pause_reading();
  void resume_reading();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
