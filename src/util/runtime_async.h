// Awaitable helpers over the runtime. Include only from .cpp files.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "util/runtime.h"

namespace runtime {

namespace detail {
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
}

// Runs `f` on the blocking pool and resumes the awaiting coroutine with its
// value (or rethrows its exception). Cancelling the awaiting operation (as
// spawn_blocking_within does when its limit passes) completes the await at
// once with operation_aborted; the job runs on and its outcome is discarded.
// When the pool cannot run the job (no thread can be started) or the job
// cannot even be handed over, the await throws that reason, inside the
// coroutine where its caller can catch it, never out of the runtime.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> spawn_blocking(F f) {
  namespace asio = boost::asio;
  using V = detail::Slot<R>;
  auto init = [f = std::move(f)](auto handler) mutable {
    using H = decltype(handler);
    struct State {
      std::atomic<bool> done{false};
      std::optional<H> handler;
    };
    // Completes the await with `ep`, posted: this may run inside the initiation.
    auto fail = [](H h, std::exception_ptr ep) {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep, std::optional<V>()); });
    };
    std::shared_ptr<State> st;
    try {
      st = std::make_shared<State>();
    } catch (...) {
      return fail(std::move(handler), std::current_exception());
    }
    st->handler.emplace(std::move(handler));
    auto refused = [st, fail](std::exception_ptr ep) {
      if (!st->done.exchange(true)) fail(std::move(*st->handler), ep);
    };
    auto slot = asio::get_associated_cancellation_slot(*st->handler);
    if (slot.is_connected()) {
      slot.assign([st](asio::cancellation_type) {
        if (st->done.exchange(true)) return;
        auto h = std::move(*st->handler);
        auto ex = asio::get_associated_executor(h);
        asio::dispatch(ex, [h = std::move(h)]() mutable {
          std::move(h)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                       std::optional<V>());
        });
      });
    }
    try {
      submit_blocking(
          [st, f = std::move(f)]() mutable {
            std::exception_ptr ep;
            std::optional<V> value;
            try {
              if constexpr (std::is_void_v<R>) {
                f();
                value.emplace(true);
              } else {
                value.emplace(f());
              }
            } catch (...) {
              ep = std::current_exception();
            }
            if (st->done.exchange(true)) return;  // abandoned: discard the outcome
            auto h = std::move(*st->handler);
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(
                ex, [h = std::move(h), ep, value = std::move(value)]() mutable { std::move(h)(ep, std::move(value)); });
          },
          refused);
    } catch (...) {
      refused(std::current_exception());
    }
  };
  std::optional<V> out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<V>)>(
          std::move(init), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

namespace detail {
// spawn_blocking with a value for a void job too (true), in a default-constructible slot.
template <class F, class R>
boost::asio::awaitable<std::optional<Slot<R>>> pool_slot(F f) {
  if constexpr (std::is_void_v<R>) {
    co_await spawn_blocking(std::move(f));
    co_return true;
  } else {
    co_return co_await spawn_blocking(std::move(f));
  }
}
}  // namespace detail

// This work or this deadline: runs `f` on the blocking pool and gives its value
// (true for a void job), or nothing when `limit` passes first; the job then
// runs on and its outcome is dropped. Work that cannot run ends the race at
// once with its own failure, thrown here: the pool could start no thread for
// it, or it threw. Race blocking work against a deadline with this, never
// with `spawn_blocking(f) || timer`: Boost's `||` waits for the first
// operation to succeed, so a refused job would wait out the timer and be
// taken for a job that ran late. Pass a named job (see try_blocking).
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<std::optional<detail::Slot<R>>> spawn_blocking_within(std::chrono::steady_clock::duration limit,
                                                                             F f) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto work = asio::co_spawn(ex, detail::pool_slot<F, R>(std::move(f)), asio::deferred);
  // wait_for_one: the first to complete, whatever its outcome, ends the race.
  auto [order, ep, value, expired] =
      co_await asio::experimental::make_parallel_group(std::move(work), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] == 1) co_return std::nullopt;
  if (ep) std::rethrow_exception(ep);
  co_return std::move(value);
}

// spawn_blocking for a job with a value, with whatever ends the await instead
// (the job's exception, a pool that cannot run it, a cancelled await) given as
// its description, so a caller answers with its own failure text and nothing
// is thrown. Pass a named job: g++ 12 destroys a lambda temporary written
// inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<std::expected<R, std::string>> try_blocking(F f) {
  std::string why;
  try {
    co_return co_await spawn_blocking(std::move(f));
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  co_return std::unexpected(std::move(why));
}

}  // namespace runtime
