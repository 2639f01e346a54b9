// Runs a handler's file-system step on the blocking pool. Include only from
// .cpp files (pulls in Asio through runtime_async.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "tools/core/sandbox.h"
#include "tools/core/types.h"
#include "util/runtime_async.h"

namespace tools::handlers {

// `job` returns std::expected<T, std::string> (the error a system error
// text); a job that cannot complete reports "background task failed".
// Pass a named job (`auto job = [..]{..}; co_await on_pool(std::move(job));`):
// g++ 12 destroys a lambda temporary written inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> on_pool(F job) {
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*done);
}

// The workspace jail of a sandboxed call on the blocking pool: it waits on
// the file system and costs time in proportion to the path, which a call may
// make megabytes long. With `sensitive`, sandbox::checked_path; otherwise
// sandbox::jail_path. Elevated calls touch nothing and stay where they are.
inline boost::asio::awaitable<std::expected<std::filesystem::path, ToolError>> jail_on_pool(std::string path,
                                                                                            const ToolContext& ctx,
                                                                                            bool sensitive) {
  if (ctx.elevated) {
    co_return sensitive ? sandbox::checked_path(path, ctx.workspace_root, true)
                        : sandbox::jail_path(path, ctx.workspace_root, true);
  }
  auto job = [path = std::move(path), root = ctx.workspace_root, sensitive] {
    return sensitive ? sandbox::checked_path(path, root, false) : sandbox::jail_path(path, root, false);
  };
  auto done = co_await runtime::try_blocking(std::move(job));
  if (!done) co_return std::unexpected(ToolError::failed("path check task failed"));
  co_return std::move(*done);
}

}  // namespace tools::handlers
