// Runs a handler's file-system step on the blocking pool. Include only from
// .cpp files (pulls in Asio through runtime_async.h).
#pragma once

#include <expected>
#include <string>
#include <type_traits>

#include "util/runtime_async.h"

namespace tools::handlers {

// `job` returns std::expected<T, std::string> (the error a system error
// text); a job that cannot complete reports "background task failed".
// Pass a named job (`auto job = [..]{..}; co_await on_pool(std::move(job));`):
// g++ 12 destroys a lambda temporary written inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> on_pool(F job) {
  try {
    co_return co_await runtime::spawn_blocking(std::move(job));
  } catch (...) {
    co_return std::unexpected(std::string("background task failed"));
  }
}

}  // namespace tools::handlers
