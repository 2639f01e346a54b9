// A hostile backend on loopback for reconnect tests: per connection it gets
// as far as a planned stage of the session and then closes, resets or stalls
// there. Also the connect loop around the real session with shortened
// timings, and the process counts a test compares. Beast stays in the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"
#include "ws_client/reconnect.h"
#include "ws_client/session.h"

namespace testsupport {

enum class Stage { Accept, Upgrade, Register, Running };
enum class Act { Close, Reset, Stall };
struct Plan {
  Stage stage;
  Act act;
};

// Follows one plan per connection, in accept order (past the plans: a silent
// stall). A stall before the upgrade answer waits silently until the agent
// leaves; a later one stays silent (neither reading nor writing) for `stall`,
// then resets. At the running stage it first sends `calls_per_session` calls
// ("c<conn>-<k>") and waits for their answers, then sends two that take 30 ms
// ("late<conn>-<k>") and acts while they run.
class HostilePeer {
 public:
  explicit HostilePeer(std::vector<Plan> plans);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // ws://127.0.0.1:<port>/ws/agent-sidecar
  std::string url() const;
  std::chrono::milliseconds stall{150};
  size_t calls_per_session = 4;

  size_t accepted() const;
  size_t ended() const;
  // tool_result frames received, by request id, over all connections.
  std::map<std::string, int> answers() const;
  // Ids of the calls sent, in order.
  std::vector<std::string> sent() const;
  // When the peer saw each connection end, in accept order (the clock's
  // epoch while open). Never earlier than the agent's close, however late the
  // peer runs; compared with when the agent began (ReconnectLoop::started),
  // not with the accept, which a busy machine delays.
  std::vector<std::chrono::steady_clock::time_point> closed_at() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Polls `pred` every 10 ms until it holds or `limit` has passed.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// The real connect loop around the real session with its timings shortened
// (dial limit 300 ms) and a fake world; its dispatch echoes the arguments,
// after `delay` ms when they ask for it. run() ends the loop after `sessions`.
struct ReconnectLoop {
  ws_client::SessionOptions options;
  ws_client::ReconnectTimings reconnect;
  size_t sessions = 0;
  // When each session of the runs began, before its dial, in order.
  std::vector<std::chrono::steady_clock::time_point> started;

  explicit ReconnectLoop(const std::string& url);
  void run();
};

}  // namespace testsupport
