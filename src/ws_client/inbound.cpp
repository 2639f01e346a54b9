// Inbound dispatch and the tool-call task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/dispatch/dispatch.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runtime.h"
#include "ws_client/session.h"
#include "ws_client/upload/upload.h"
#include "ws_client/xai_auth/xai_auth.h"

namespace ws_client {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kDefaultTimeoutMs = 30000;
constexpr std::string_view kDefaultPermissionMode = "sandboxed";

void report_task_failure(std::string_view what, std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    logging::warn("request task failed", {{"task", what}, {"error", e.what()}});
  } catch (...) {
    logging::warn("request task failed", {{"task", what}});
  }
}

// Per-request tasks are detached: nothing waits for them, and they report
// only through their own queue sender. They are handed to the runtime in
// batches: the first request of a burst schedules one hand-over (waking one
// worker), the ones read before it runs ride along, and the worker starts
// them all as continuations of its own work; idle workers pick up what it
// cannot run at once.
struct Launcher {
  std::mutex mu;
  std::vector<std::pair<asio::awaitable<void>, std::string_view>> pending;
  bool scheduled = false;
};

Launcher& launcher() {
  static auto* l = new Launcher;  // detached work may outlive main()
  return *l;
}

void start_detached(asio::awaitable<void> task, std::string_view what) {
  Launcher& l = launcher();
  bool schedule;
  {
    std::lock_guard lock(l.mu);
    l.pending.emplace_back(std::move(task), what);
    schedule = !std::exchange(l.scheduled, true);
  }
  if (!schedule) return;
  asio::post(runtime::io(), [] {
    Launcher& l = launcher();
    std::vector<std::pair<asio::awaitable<void>, std::string_view>> batch;
    {
      std::lock_guard lock(l.mu);
      batch.swap(l.pending);
      l.scheduled = false;
    }
    auto ex = asio::prefer(runtime::io().get_executor(), asio::execution::relationship.continuation);
    for (auto& [t, name] : batch) {
      // Out of memory starting one: that request is lost, not the runtime.
      try {
        asio::co_spawn(ex, std::move(t), [name](std::exception_ptr ep) { report_task_failure(name, ep); });
      } catch (...) {
        report_task_failure(name, std::current_exception());
      }
    }
  });
}

void log_tool_call(const std::string& id, const std::string& thread, const std::string& tool) {
  logging::info("tool_call received", {{"request_id", id}, {"thread_id", thread}, {"tool", tool}});
}

// The one frame that answers a call, or nothing when it cannot be encoded.
// `args_as_received()` gives the call's arguments as received, written as
// JSON, for a permission request.
template <class ArgsText>
std::optional<std::string> answer_text(const std::string& request_id, const std::string& tool,
                                       tools::Dispatched& outcome, ArgsText&& args_as_received) {
  if (auto* done = std::get_if<tools::Dispatched::Done>(&outcome.v)) {
    try {
      return frame::encode(
          frame::ToolResultFrame{request_id, done->ok, std::move(done->result), std::move(done->error)});
    } catch (const std::exception& e) {
      logging::warn("tool_result encode failed", {{"error", e.what()}});
      return std::nullopt;
    }
  }
  auto& grant = std::get<tools::Dispatched::NeedsGrant>(outcome.v);
  try {
    return frame::encode(frame::PermissionRequiredFrame{request_id, std::move(grant.reason), tool, args_as_received(),
                                                        std::move(grant.suggested_grant)});
  } catch (const std::exception& e) {
    logging::warn("permission_required encode failed", {{"error", e.what()}});
    return std::nullopt;
  }
}

// True when calls go to the real dispatcher (tests may put their own in).
bool real_dispatch(const SessionSeams* seams) { return !seams || !seams->dispatch; }

asio::awaitable<void> send_when_room(OutboundSender tx, WsMessage m) { co_await tx.send(std::move(m)); }

// A call that completes at once, answered right here on the session's
// thread: no task, no hand-over. Only when the queue is full does the answer
// wait for its place in line, on a task of its own, so reading goes on.
void answer_at_once(frame::InboundFrame::ToolCall& call, const OutboundSender& tx, const asio::any_io_executor& ex) {
  // Always an outcome: the caller asked `completes_at_once` of the same table.
  auto outcome = tools::dispatch_at_once(call.tool, call.args, *call.permission_mode, std::move(call.workspace_root),
                                         *call.timeout_ms);
  if (!outcome) return;
  // The handler borrowed the arguments: they are still as received, for a permission request.
  auto text = answer_text(call.request_id, call.tool, *outcome, [&] { return util::dump(call.args); });
  if (!text) return;
  WsMessage m = WsMessage::text(std::move(*text));
  if (tx.try_send(m) == OutboundSender::TrySend::Full) {
    asio::co_spawn(ex, send_when_room(tx, std::move(m)),
                   [](std::exception_ptr ep) { report_task_failure("tool_call", ep); });
  }
}

}  // namespace

asio::awaitable<void> tool_call_task(frame::InboundFrame::ToolCall call, OutboundSender tx,
                                     decltype(SessionSeams::dispatch) dispatch) {
  // The arguments as received, for a permission request: the handler consumes
  // them, and their text costs far less than a copy of their tree.
  std::string args_as_received = util::dump(call.args);
  tools::Dispatched outcome = co_await dispatch(
      call.tool, std::move(call.args), call.permission_mode.value_or(std::string(kDefaultPermissionMode)),
      std::move(call.workspace_root), call.timeout_ms.value_or(kDefaultTimeoutMs));
  auto text = answer_text(call.request_id, call.tool, outcome, [&] { return std::move(args_as_received); });
  // A closed queue means the session is gone: the answer is dropped.
  if (text) co_await tx.send(WsMessage::text(std::move(*text)));
}

asio::awaitable<util::Result<void>> handle_text(std::string_view text, SessionContext& session) {
  // Memory or a thread running out while a frame is read or a task started
  // costs that frame, never the session or the process.
  try {
    auto parsed = frame::read_inbound(text);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()).context("Bad JSON from backend"));
    using F = frame::InboundFrame;
    auto& v = parsed->v;
    if (std::holds_alternative<F::Pong>(v)) co_return util::Result<void>{};
    if (auto* ping = std::get_if<F::Ping>(&v)) {
      // Waits for room, holding up reading; a closed queue is ignored.
      co_await session.tx.send(WsMessage::text(frame::pong_reply(ping->ts)));
      co_return util::Result<void>{};
    }
    if (auto* call = std::get_if<F::ToolCall>(&v)) {
      if (!call->permission_mode) call->permission_mode.emplace(kDefaultPermissionMode);
      if (!call->timeout_ms) call->timeout_ms = kDefaultTimeoutMs;
      bool at_once = tools::completes_at_once(call->tool);
      if (at_once && real_dispatch(session.seams)) {
        // Nothing to wait for: answered here, on the session's own thread. The
        // line comes first: queueing may put the answer on the wire at once.
        log_tool_call(call->request_id, call->thread_id, call->tool);
        answer_at_once(*call, session.tx, co_await asio::this_coro::executor);
        co_return util::Result<void>{};
      }
      auto dispatch =
          real_dispatch(session.seams) ? decltype(SessionSeams::dispatch)(tools::dispatch) : session.seams->dispatch;
      log_tool_call(call->request_id, call->thread_id, call->tool);
      if (at_once) {
        // A stand-in dispatcher, still on this thread.
        asio::co_spawn(co_await asio::this_coro::executor,
                       tool_call_task(std::move(*call), session.tx, std::move(dispatch)),
                       [](std::exception_ptr ep) { report_task_failure("tool_call", ep); });
      } else {
        start_detached(tool_call_task(std::move(*call), session.tx, std::move(dispatch)), "tool_call");
      }
      co_return util::Result<void>{};
    }
    if (auto* grant = std::get_if<F::PermissionGrant>(&v)) {
      // Only logged: later calls carry their own permissions.
      logging::info("permission_grant received",
                    {{"request_id", grant->request_id}, {"scope", grant->scope}, {"grant", grant->grant}});
      co_return util::Result<void>{};
    }
    if (auto* up = std::get_if<F::UploadRequest>(&v)) {
      logging::info("upload_request received", {{"request_id", up->request_id}, {"paths_n", up->paths.size()}});
      start_detached(upload::handle(std::move(*up), session.tx), "upload_request");
      co_return util::Result<void>{};
    }
    if (auto* xai = std::get_if<F::XaiAuthStart>(&v)) {
      logging::info("xai_auth_start received", {{"request_id", xai->request_id}});
      std::string backend = session.seams && session.seams->backend_url ? session.seams->backend_url() : std::string();
      start_detached(
          xai_auth::run_xai_auth_flow(std::move(xai->request_id), session.device_token, std::move(backend), session.tx),
          "xai_auth_start");
      co_return util::Result<void>{};
    }
    logging::warn("Unknown inbound frame type — ignoring", {{"payload", text}});
    co_return util::Result<void>{};
  } catch (const std::bad_alloc& e) {
    co_return util::fail(e.what());
  } catch (const std::system_error& e) {
    co_return util::fail(e.what());
  }
}

}  // namespace ws_client
