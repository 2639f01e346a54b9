// The store readers run without the call's time limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "codex_service/store.h"
#include "support/codex_fixture.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

namespace {

TEST(CodexToolsSlow, ShortTimeLimitStillWaitsForTheReader) {
  testsupport::TempDir t;
  testsupport::ScopedEnv env("CODEX_HOME", t.path.string());
  std::filesystem::create_directories(t / "sessions/2025/06/01");
  auto rollout = t / "sessions/2025/06/01/rollout-slow.jsonl";
  testsupport::write_file(rollout, "");

  // A slow disk: the reader's open takes 1.5 s, past the call's 1 s limit.
  codex_service::before_open() = [](const std::filesystem::path&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  auto start = std::chrono::steady_clock::now();
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      tools::dispatch("codex_read_history", {{"rollout_path", rollout.string()}, {"session_id", "s"}}, "sandboxed",
                      std::nullopt, 1000),
      boost::asio::use_future);
  io.run();
  auto done = std::get<tools::Dispatched::Done>(fut.get().v);
  EXPECT_TRUE(done.ok) << done.error.value_or("");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(util::dump(*done.result), R"({"items":[],"session_id":"s","truncated":false})");
}

}  // namespace
