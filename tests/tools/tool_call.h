// Runs tool calls on the agent's runtime, the way the session does.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>

#include "support/support.h"
#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace tooltest {

using tools::json;

inline tools::Dispatched dispatch(const std::string& tool, json args, const std::string& mode,
                                  std::optional<std::string> root, uint64_t timeout_ms = 30000) {
  auto fut =
      boost::asio::co_spawn(runtime::io(), tools::dispatch(tool, std::move(args), mode, std::move(root), timeout_ms),
                            boost::asio::use_future);
  return fut.get();
}

// Starts a call on the runtime, as run_handler runs it.
inline std::future<tools::ToolResult> start_call(const std::string& tool, json args, tools::ToolContext ctx) {
  return boost::asio::co_spawn(
      runtime::io(),
      [](std::string t, json a, tools::ToolContext c) -> boost::asio::awaitable<tools::ToolResult> {
        co_return co_await tools::run_handler(std::move(a), t, c);
      }(tool, std::move(args), std::move(ctx)),
      boost::asio::use_future);
}

inline tools::ToolResult call(const std::string& tool, json args, tools::ToolContext ctx) {
  return start_call(tool, std::move(args), std::move(ctx)).get();
}

// call() for a call that might never answer: its answer, or none when it has
// not answered within the suite's wait (the call then runs on unwatched).
inline std::optional<tools::ToolResult> call_within(const std::string& tool, json args, tools::ToolContext ctx) {
  auto fut = start_call(tool, std::move(args), std::move(ctx));
  if (fut.wait_for(testsupport::kWaitLimit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

inline tools::ToolContext sandboxed(const std::string& root) { return {root, std::chrono::milliseconds(30000), false}; }
inline tools::ToolContext yolo(std::optional<std::string> root = std::nullopt) {
  return {std::move(root), std::chrono::milliseconds(30000), true};
}

// The message of a refusal/failure, or "ok" for a result; "timeout" for Timeout.
inline std::string error_text(const tools::ToolResult& r) {
  if (r) return "ok";
  if (auto* f = std::get_if<tools::ToolError::Failed>(&r.error().v)) return f->message;
  if (auto* s = std::get_if<tools::ToolError::Refused>(&r.error().v)) return s->message;
  return "timeout";
}
inline std::optional<tools::RefusalKind> refusal_kind(const tools::ToolResult& r) {
  if (r) return std::nullopt;
  if (auto* s = std::get_if<tools::ToolError::Refused>(&r.error().v)) return s->kind;
  return std::nullopt;
}

// The result of a finished call, failing the test when it failed or needs a grant.
inline json ok(const tools::Dispatched& d) {
  auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
  if (!done) {
    ADD_FAILURE() << "needs grant: " << std::get<tools::Dispatched::NeedsGrant>(d.v).reason;
    return nullptr;
  }
  EXPECT_TRUE(done->ok) << done->error.value_or("");
  return done->result.value_or(json());
}
// The error of a failed call ("grant <grant>: <reason>" when it needs a grant), failing the test when it succeeded.
inline std::string error(const tools::Dispatched& d) {
  if (auto* g = std::get_if<tools::Dispatched::NeedsGrant>(&d.v))
    return "grant " + g->suggested_grant + ": " + g->reason;
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_FALSE(done.ok);
  return done.error.value_or("");
}

// What a call answered, as text: the result, the error, or the grant it needs.
inline std::string answer_text(const tools::Dispatched& d) {
  if (auto* g = std::get_if<tools::Dispatched::NeedsGrant>(&d.v))
    return "grant " + g->suggested_grant + ": " + g->reason;
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  return done.ok ? done.result.value_or(json()).dump() : done.error.value_or("");
}

}  // namespace tooltest
