// One session at the real timings: the 2 s settle, the 4 s rollout poll, the
// 10 s permission check and the first heartbeat 30 s after the tasks start.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/support.h"
#include "support/ws_peer.h"
#include "util/runtime.h"
#include "ws_client/session.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

TEST(SessionSlow, RealTimings) {
  testsupport::WsPeer peer;
  auto o = ws_client::default_session_options();
  ASSERT_EQ(o.timings.settle, 2s);
  ASSERT_EQ(o.timings.heartbeat, 30s);
  ASSERT_EQ(o.timings.tcc_update, 10s);
  ASSERT_EQ(o.timings.codex_update, 60s);
  ASSERT_EQ(o.timings.codex_rollout, 4s);
  ASSERT_EQ(o.timings.queue_capacity, 32u);
  std::string url = peer.url();
  auto ax = std::make_shared<std::atomic<bool>>(false);
  auto polls = std::make_shared<std::atomic<int>>(0);
  o.seams.ws_url = [url] { return url; };
  o.seams.accessibility = [ax] { return ax->load(); };
  o.seams.screen_recording = [] { return false; };
  o.seams.codex_detect = [] { return codex_service::CodexStatus{}; };
  o.seams.poll_rollouts = [polls](codex_service::RolloutBaseline&) {
    return ++*polls == 2 ? std::vector<std::string>{"s-1"} : std::vector<std::string>{};
  };
  // Lower bounds count from before the session begins; the peer's receipt of the register frame,
  // which a busy machine delays, only serves the upper ones and the moment of the permission flip.
  const auto began = std::chrono::steady_clock::now();
  auto session =
      boost::asio::co_spawn(runtime::io(), ws_client::run_one_session_with(o, "t", "d"), boost::asio::use_future);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  auto t0 = peer.connection(0).messages[0].at;
  peer.send_text(R"({"type":"ping","ts":1})");
  // After the permission task's first reading, before its next one.
  std::this_thread::sleep_until(t0 + 4s);
  ax->store(true);

  auto at = [&](std::string_view type) -> std::optional<std::chrono::steady_clock::time_point> {
    for (auto& m : peer.connection(0).messages) {
      auto j = json::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return m.at;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(peer.wait_until([&] { return at("ping").has_value(); }, 30 + testsupport::kWaitLimit.count()));
  peer.close(1000, "");
  ASSERT_EQ(session.wait_for(testsupport::kWaitLimit), std::future_status::ready);

  auto pong = at("pong"), rollout = at("codex_rollout"), tcc = at("tcc_update"), ping = at("ping");
  ASSERT_TRUE(pong && rollout && tcc && ping);
  // The pong waits for the settle; the tasks start right after it, so not before `tasks`. Each upper
  // bound leaves a busy machine seconds, and stays well before the event that must not be the one seen.
  const auto tasks = began + o.timings.settle;
  EXPECT_GE(*pong, tasks);
  EXPECT_LT(*pong - t0, 3500ms);                         // not after the first rollout poll's turn
  EXPECT_GE(*rollout, tasks + o.timings.codex_rollout);  // second poll
  EXPECT_LT(*rollout - t0, 8000ms);                      // not the third, due at 10 s
  EXPECT_GE(*tcc, tasks + o.timings.tcc_update);         // first later check
  EXPECT_LT(*tcc - t0, 14000ms);                         // not the one after, due at 22 s
  EXPECT_GE(*ping, tasks + o.timings.heartbeat);         // first heartbeat
  EXPECT_LT(*ping - t0, 34000ms);
}

}  // namespace
