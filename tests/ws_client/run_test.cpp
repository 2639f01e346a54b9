// The connect loop: start order, the auto-update switch, log lines and the delay rule.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>

#include "util/log.h"
#include "ws_client/reconnect.h"

using namespace std::chrono_literals;
using ws_client::next_delay;
using ws_client::wait_after_session;

TEST(ReconnectDelay, DoublesToTheCapAndResetsOnlyAfterLongSessions) {
  // Sessions that fail at once: 1, 2, 4, 8, 16, 32, then 60 for ever.
  std::vector<long> waits;
  std::chrono::milliseconds d = 1s;
  for (int i = 0; i < 9; ++i) {
    d = wait_after_session(d, 0s);
    waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    d = next_delay(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A session of more than 30 s resets; exactly 30 s does not.
  EXPECT_EQ(wait_after_session(32s, 31s), 1s);
  EXPECT_EQ(wait_after_session(32s, 30s + 1ns), 1s);
  EXPECT_EQ(wait_after_session(32s, 30s), 32s);
  EXPECT_EQ(wait_after_session(60s, 29s), 60s);
  EXPECT_EQ(next_delay(32s), 60s);
  EXPECT_EQ(next_delay(60s), 60s);
}

TEST(ConnectSwitch, OnlyExactlyOneDisablesAutoUpdate) {
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"01", false},   {"", false},
                                                {" 1", false}, {"1 ", false},   {"\xff", false}, {nullptr, false}};
  for (const auto& [value, disabled] : cases) {
    if (value)
      setenv("VORNIK_DISABLE_AUTO_UPDATE", value, 1);
    else
      unsetenv("VORNIK_DISABLE_AUTO_UPDATE");
    EXPECT_EQ(ws_client::auto_update_disabled(), disabled) << (value ? value : "<unset>");
  }
  unsetenv("VORNIK_DISABLE_AUTO_UPDATE");
}

namespace {

struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

struct Harness {
  std::vector<std::string> calls;
  std::vector<std::string> log;
  // Each entry is one session: how long it lasts and what it returns; past the end the loop is stopped.
  struct Session {
    std::chrono::milliseconds lasts{0};
    util::Result<void> outcome;
  };
  std::vector<Session> sessions;
  util::Result<keychain::Credentials> creds = keychain::Credentials{"tok", "dev-1"};

  ws_client::ConnectParts parts() {
    ws_client::ConnectParts p;
    p.read_token = [this] {
      calls.push_back("read_token");
      return creds;
    };
    p.preflight = [this] { calls.push_back("preflight"); };
    p.start_updater = [this] { calls.push_back("updater"); };
    p.start_watcher = [this] { calls.push_back("watcher"); };
    p.session = [this](std::string token, std::string id) -> boost::asio::awaitable<util::Result<void>> {
      size_t n = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("session"); });
      calls.push_back("session " + token + " " + id);
      if (n >= sessions.size()) throw StopLoop();
      if (sessions[n].lasts > 0ms) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        t.expires_after(sessions[n].lasts);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return sessions[n].outcome;
    };
    p.timings = {.first = 1ms, .largest = 8ms, .long_session = 200ms};
    return p;
  }

  // Runs the loop until the sessions run out; returns the error when it ended with one.
  std::optional<util::Error> run() {
    logging::install_for_test({*logging::Filter::parse("vornik_agent=info"), false},
                              [this](std::string_view l) { log.emplace_back(l); });
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, ws_client::run_with(parts()), boost::asio::use_future);
    io.run();
    try {
      return fut.get();
    } catch (const StopLoop&) {
      return std::nullopt;
    }
  }
};

util::Result<void> failure(std::vector<std::string> chain) {
  util::Error e;
  e.chain = std::move(chain);
  return std::unexpected(e);
}

}  // namespace

TEST(ConnectLoop, UnreadableCredentialsEndItBeforeAnythingElse) {
  Harness h;
  h.creds = std::unexpected(
      util::Error("No device_token found at /x or in legacy Keychain — run `vornik-agent enroll` first"));
  auto err = h.run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->long_text(),
            "Could not read enrollment from Keychain: No device_token found at /x or in legacy Keychain — run "
            "`vornik-agent enroll` first");
  EXPECT_EQ(h.calls, (std::vector<std::string>{"read_token"}));
  EXPECT_TRUE(h.log.empty());
}

TEST(ConnectLoop, StartOrderFollowsTheAutoUpdateSwitch) {
  for (const char* value : {"1", "true", "01", "", static_cast<const char*>(nullptr)}) {
    if (value)
      setenv("VORNIK_DISABLE_AUTO_UPDATE", value, 1);
    else
      unsetenv("VORNIK_DISABLE_AUTO_UPDATE");
    Harness h;
    h.sessions = {{0ms, {}}};
    EXPECT_FALSE(h.run());
    bool disabled = value && std::string(value) == "1";
    std::vector<std::string> want = {"read_token", "preflight"};
    if (!disabled) want.push_back("updater");
    want.insert(want.end(), {"watcher", "session tok dev-1", "session tok dev-1"});
    EXPECT_EQ(h.calls, want) << (value ? value : "<unset>");
    std::vector<std::string> log = {" INFO WS session ended cleanly\n", " INFO Reconnecting delay=1ms\n"};
    if (disabled) log.insert(log.begin(), " INFO auto-update disabled via VORNIK_DISABLE_AUTO_UPDATE=1\n");
    EXPECT_EQ(h.log, log) << (value ? value : "<unset>");
  }
  unsetenv("VORNIK_DISABLE_AUTO_UPDATE");
}

TEST(ConnectLoop, WarnsWithTheOutermostMessageAndBacksOff) {
  setenv("VORNIK_DISABLE_AUTO_UPDATE", "1", 1);
  Harness h;
  auto refused = failure({"WS handshake failed", "IO error", "Connection refused (os error 111)"});
  // Quick failures grow the delay to its cap; a long session resets it; a clean end counts like a failure.
  h.sessions = {{0ms, refused}, {0ms, refused}, {0ms, refused}, {0ms, refused}, {0ms, refused}, {400ms, {}}, {0ms, {}}};
  EXPECT_FALSE(h.run());
  std::vector<std::string> want = {" INFO auto-update disabled via VORNIK_DISABLE_AUTO_UPDATE=1\n"};
  const char* delays[] = {"1ms", "2ms", "4ms", "8ms", "8ms"};
  for (const char* d : delays) {
    want.push_back(" WARN WS session error error=WS handshake failed\n");
    want.push_back(std::string(" INFO Reconnecting delay=") + d + "\n");
  }
  want.push_back(" INFO WS session ended cleanly\n");
  want.push_back(" INFO Reconnecting delay=1ms\n");
  want.push_back(" INFO WS session ended cleanly\n");
  want.push_back(" INFO Reconnecting delay=2ms\n");
  EXPECT_EQ(h.log, want);
  unsetenv("VORNIK_DISABLE_AUTO_UPDATE");
}
