#include "tools/codex/handlers.h"

#include <exception>
#include <string>

#include "codex_service/probe.h"
#include "tools/codex/readers.h"
#include "tools/codex/resume.h"
#include "util/runtime_async.h"

namespace tools::codex {
namespace {

// One reader call, built before the coroutine starts: with GCC 12 a lambda
// init-capture that moved the coroutine's own `args` left both owning it.
struct ReaderJob {
  ToolResult (*reader)(const json&);
  json args;
  ToolResult operator()() const { return reader(args); }
};

// Runs the job on the blocking pool; a job that throws or whose await is
// cancelled fails with "<tool> join error: <why>".
boost::asio::awaitable<ToolResult> on_blocking_pool(ReaderJob job, std::string_view tool) {
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return failed(std::string(tool) + " join error: " + done.error());
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<ToolResult> codex_list_sessions(json args, const ToolContext&) {
  return on_blocking_pool(ReaderJob{&tools::codex::list, std::move(args)}, "codex_list_sessions");
}

boost::asio::awaitable<ToolResult> codex_read_history(json args, const ToolContext&) {
  return on_blocking_pool(ReaderJob{&tools::codex::read_history, std::move(args)}, "codex_read_history");
}

boost::asio::awaitable<ToolResult> codex_read_generated_images(json args, const ToolContext&) {
  return on_blocking_pool(ReaderJob{&tools::codex::read_generated_images, std::move(args)},
                          "codex_read_generated_images");
}

boost::asio::awaitable<ToolResult> codex_detect(json, const ToolContext&) {
  co_return codex_service::to_value(co_await codex_service::detect_async());
}

boost::asio::awaitable<ToolResult> codex_resume(json args, const ToolContext&) {
  co_return co_await resume::run(std::move(args));
}

}  // namespace tools::codex
