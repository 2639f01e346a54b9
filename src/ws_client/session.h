// One backend session's parts: its timings, the outside world it reads
// (addresses, permission checks, Codex state), inbound dispatch and the tasks
// it starts. Beast stays in session.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_service/poller.h"
#include "codex_service/probe.h"
#include "frame/frame.h"
#include "tools/core/types.h"
#include "util/error.h"
#include "ws_client/outbound/outbound.h"

namespace ws_client {

// Every interval and size of a session, so tests can shrink them.
struct SessionTimings {
  std::chrono::milliseconds settle{2000};  // after the register frame, before anything else
  std::chrono::milliseconds heartbeat{30000};
  std::chrono::milliseconds tcc_update{10000};
  std::chrono::milliseconds codex_update{60000};
  std::chrono::milliseconds codex_rollout{4000};
  size_t queue_capacity = kOutboundCapacity;
  // Large enough for a write_file of a big file; larger messages end the session.
  size_t max_inbound_message = size_t{64} << 20;
  // After a close frame, the backend's (answered) or our own (on a frame
  // that breaks the protocol), how long to wait for the backend to drop the
  // connection before dropping it ourselves.
  std::chrono::milliseconds close_wait{5000};
  // The whole dial: name resolution, connect, TLS and the WebSocket
  // handshake. A name that does not resolve in time, or a peer that accepts
  // and never answers, fails the session here.
  std::chrono::milliseconds dial{30000};
  // How long the caller waits, once the session has ended, for the session's
  // thread to wind down and be joined; after that it is joined in the
  // background.
  std::chrono::milliseconds thread_end{2000};
};

// What a session reads of the world. Each is called on the session's tasks.
struct SessionSeams {
  std::function<std::string()> ws_url;
  std::function<std::string()> backend_url;
  std::function<bool()> accessibility;     // AXIsProcessTrusted
  std::function<bool()> screen_recording;  // mac_screen_recording_preflight() != 0
  std::function<codex_service::CodexStatus()> codex_detect;
  std::function<std::vector<std::string>(codex_service::RolloutBaseline&)> poll_rollouts;
  // Runs one tool call in place of tools::dispatch (tests); each tool-call task keeps a copy. Empty:
  // tools::dispatch, and the calls its table marks as completing at once are answered on the session's thread.
  std::function<boost::asio::awaitable<tools::Dispatched>(
      std::string tool, tools::json args, std::string permission_mode, std::optional<std::string> workspace_root,
      uint64_t timeout_ms)>
      dispatch;
  // Handed a view of each session's outbound queue when it is created (tests).
  std::function<void(std::function<QueueCounts()>)> watch_queue;
};

struct SessionOptions {
  SessionTimings timings;
  SessionSeams seams;
};

// The real world and the real timings.
SessionOptions default_session_options();

// `run_one_session` with explicit options (tests).
boost::asio::awaitable<util::Result<void>> run_one_session_with(SessionOptions options, std::string device_token,
                                                                std::string device_id);

// What inbound dispatch uses of its session.
struct SessionContext {
  std::string device_token;
  OutboundSender tx;  // the session's own sender; tasks get copies
  const SessionSeams* seams = nullptr;
};

// Acts on one inbound text message. Fails only when the text is not a valid
// frame ("Bad JSON from backend"); waits only while queueing a pong.
boost::asio::awaitable<util::Result<void>> handle_text(std::string_view text, SessionContext& session);

// The periodic senders. Each fires at its start and then once per period on
// absolute deadlines (missed firings follow one another until caught up),
// and ends silently when a send fails because the writer is gone.
boost::asio::awaitable<void> heartbeat_task(OutboundSender tx, std::chrono::milliseconds period);
boost::asio::awaitable<void> tcc_update_task(OutboundSender tx, std::chrono::milliseconds period,
                                             std::function<bool()> accessibility,
                                             std::function<bool()> screen_recording);
boost::asio::awaitable<void> codex_update_task(OutboundSender tx, std::chrono::milliseconds period,
                                               std::function<codex_service::CodexStatus()> detect);
boost::asio::awaitable<void> codex_rollout_task(
    OutboundSender tx, std::chrono::milliseconds period,
    std::function<std::vector<std::string>(codex_service::RolloutBaseline&)> poll);

// One tool call from dispatch to its single answer frame on the queue.
boost::asio::awaitable<void> tool_call_task(frame::InboundFrame::ToolCall call, OutboundSender tx,
                                            decltype(SessionSeams::dispatch) dispatch);

// The current Unix time in whole seconds (heartbeat `ts`).
int64_t unix_seconds_now();

}  // namespace ws_client
