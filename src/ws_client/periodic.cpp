// The session's four periodic senders.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <system_error>

#include "util/log.h"
#include "util/runtime_async.h"
#include "ws_client/session.h"

namespace ws_client {

namespace asio = boost::asio;

namespace {

// A fixed-period schedule anchored at the task's start: the first tick is at
// once, later ticks on start + k * period. A tick that falls due while the
// task is busy fires as soon as it waits again, and missed ticks follow one
// another until the schedule is caught up.
struct Schedule {
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next;
  std::chrono::milliseconds period;

  Schedule(asio::any_io_executor ex, std::chrono::milliseconds p)
      : timer(std::move(ex)), next(std::chrono::steady_clock::now()), period(p) {}

  asio::awaitable<void> tick() {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
  }
};

// Encoding cannot fail for these records; should it ever, the firing sends nothing.
template <class F>
std::optional<std::string> encoded(const F& f) {
  try {
    return frame::encode(f);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> heartbeat_task(OutboundSender tx, std::chrono::milliseconds period) {
  Schedule s(co_await asio::this_coro::executor, period);
  co_await s.tick();  // the first tick sends nothing: the first ping goes out one period in
  for (;;) {
    co_await s.tick();
    auto text = encoded(frame::PingFrame{unix_seconds_now()});
    if (!text) continue;
    if (!co_await tx.send(WsMessage::text(std::move(*text)))) co_return;
  }
}

asio::awaitable<void> tcc_update_task(OutboundSender tx, std::chrono::milliseconds period,
                                      std::function<bool()> accessibility, std::function<bool()> screen_recording) {
  Schedule s(co_await asio::this_coro::executor, period);
  co_await s.tick();
  bool last_ax = accessibility();
  bool last_sr = screen_recording();
  for (;;) {
    co_await s.tick();
    bool ax = accessibility();
    bool sr = screen_recording();
    if (ax == last_ax && sr == last_sr) continue;
    auto text = encoded(frame::TccUpdateFrame{frame::TccStatus{ax, sr, {}}});
    if (!text) continue;  // the change is offered again next time
    if (!co_await tx.send(WsMessage::text(std::move(*text)))) co_return;
    logging::info("tcc_update sent", {{"accessibility", ax}, {"screen_recording", sr}});
    last_ax = ax;
    last_sr = sr;
  }
}

namespace {

// The probe waits on version answers for seconds: the blocking pool does that
// waiting, not a worker thread. None when the pool could start no thread for it.
asio::awaitable<std::optional<codex_service::CodexStatus>> probe_codex_on_pool(
    const std::function<codex_service::CodexStatus()>& detect) {
  auto probed = co_await runtime::try_blocking(detect);
  if (probed) co_return std::move(*probed);
  logging::debug("codex probe skipped", {{"error", probed.error()}});
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> codex_update_task(OutboundSender tx, std::chrono::milliseconds period,
                                        std::function<codex_service::CodexStatus()> detect) {
  Schedule s(co_await asio::this_coro::executor, period);
  co_await s.tick();
  // The first probe that runs sets what later ones are compared with.
  std::optional<codex_service::CodexStatus> first = co_await probe_codex_on_pool(detect);
  while (!first) {
    co_await s.tick();
    first = co_await probe_codex_on_pool(detect);
  }
  codex_service::CodexStatus last = std::move(*first);
  for (;;) {
    co_await s.tick();
    std::optional<codex_service::CodexStatus> probed = co_await probe_codex_on_pool(detect);
    if (!probed) continue;
    codex_service::CodexStatus now = std::move(*probed);
    // A new version or home alone is not worth a frame.
    if (now.installed == last.installed && now.session_count == last.session_count && now.logged_in == last.logged_in) {
      continue;
    }
    auto text = encoded(frame::CodexUpdateFrame{now});
    if (!text) continue;
    if (!co_await tx.send(WsMessage::text(std::move(*text)))) co_return;
    logging::info("codex_update sent", {{"installed", now.installed}, {"session_count", now.session_count}});
    last = std::move(now);
  }
}

asio::awaitable<void> codex_rollout_task(
    OutboundSender tx, std::chrono::milliseconds period,
    std::function<std::vector<std::string>(codex_service::RolloutBaseline&)> poll) {
  Schedule s(co_await asio::this_coro::executor, period);
  codex_service::RolloutBaseline baseline;
  for (;;) {
    co_await s.tick();
    // The first poll on the empty map only records the current state.
    std::vector<std::string> ids = poll(baseline);
    if (ids.empty()) continue;
    size_t count = ids.size();
    auto text = encoded(frame::CodexRolloutFrame{std::move(ids)});
    if (!text) continue;
    if (!co_await tx.send(WsMessage::text(std::move(*text)))) co_return;
    logging::debug("codex_rollout sent", {{"count", count}});
  }
}

}  // namespace ws_client
