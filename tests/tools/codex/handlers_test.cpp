// The three Codex store tools through the dispatcher, in process.
#include "tools/codex/handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "codex_service/store.h"
#include "support/codex_fixture.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

tools::DispatchDone codex_call(std::string tool, json args, uint64_t timeout = 30000) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, tools::dispatch(tool, args, "sandboxed", std::nullopt, timeout),
                                   boost::asio::use_future);
  io.run();
  return std::get<tools::Dispatched::Done>(fut.get().v);
}

TEST(CodexTools, DispatchedResultsAndRefusals) {
  TempDir t;
  auto s = write_sample_store(t.path);
  ScopedEnv env("CODEX_HOME", t.path.string());

  auto list = codex_call("codex_list_sessions", {{"limit", 500}});
  ASSERT_TRUE(list.ok) << *list.error;
  EXPECT_EQ((*list.result)["sessions"].size(), 4u);
  list = codex_call("codex_list_sessions", nullptr);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ((*list.result)["sessions"][0]["thread_name"], "Fix the flaky parser test");

  auto hist = codex_call("codex_read_history", {{"rollout_path", s.listed[1].path.string()}, {"max_items", 1}});
  ASSERT_TRUE(hist.ok) << *hist.error;
  EXPECT_EQ(util::dump(*hist.result),
            R"({"items":[{"kind":"message","role":"assistant","text":"Done."}],"session_id":")" + s.listed[1].id +
                R"(","truncated":true})");

  auto imgs = codex_call("codex_read_generated_images", {{"session_id", s.listed[0].id}, {"max_images", 1}});
  ASSERT_TRUE(imgs.ok) << *imgs.error;
  EXPECT_EQ((*imgs.result)["images"][0]["name"], "b.JPG");
  EXPECT_TRUE((*imgs.result)["truncated"]);

  // Refusals of the readers pass through unchanged as invalid-argument errors.
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"codex_read_history", json::object(), "invalid_args: read_history requires session_id or rollout_path"},
      {"codex_read_history",
       {{"rollout_path", (t / "auth.json").string()}},
       "invalid_args: rollout_path is outside the Codex sessions folder: " + (t / "auth.json").string()},
      {"codex_read_generated_images", {{"session_id", ""}}, "invalid_args: read_generated_images requires session_id"},
      {"codex_read_generated_images",
       {{"session_id", std::string("x\0y", 3)}},
       "invalid_args: session_id must be a single folder name: \"x\\0y\""},
      {"codex_read_generated_images",
       {{"session_id", ".."}},
       "invalid_args: session_id must be a single folder name: \"..\""},
  };
  for (const auto& c : cases) {
    auto d = codex_call(c.tool, c.args);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error.value_or(""), c.error);
  }
  auto missing = codex_call("codex_read_history", {{"rollout_path", (t / "sessions/none.jsonl").string()}});
  EXPECT_EQ(missing.error.value_or(""),
            "open rollout " + (t / "sessions/none.jsonl").string() + ": No such file or directory (os error 2)");
}

// A reader whose await is cancelled fails with the tool's join-error text. The
// rollout is a FIFO, so the reader blocks in open() until the test lets it go.
TEST(CodexTools, CancelledReaderIsAJoinError) {
  TempDir t;
  ScopedEnv env("CODEX_HOME", t.path.string());
  fs::create_directories(t / "sessions/2025/06/01");
  fs::path rollout = t / "sessions/2025/06/01/rollout-held.jsonl";
  testsupport::write_file(rollout, "");

  // The reader is held in its open until the test lets it go.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open_gate = gate->get_future().share();
  codex_service::before_open() = [open_gate](const fs::path&) { open_gate.wait(); };

  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  tools::ToolContext ctx;
  auto fut = boost::asio::co_spawn(
      io, tools::codex::codex_read_history({{"rollout_path", rollout.string()}, {"session_id", "s"}}, ctx),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  io.poll();  // runs up to the await on the blocking pool
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  auto r = fut.get();
  // Let the abandoned reader finish.
  gate->set_value();
  ASSERT_FALSE(r.has_value());
  auto* f = std::get_if<tools::ToolError::Failed>(&r.error().v);
  ASSERT_NE(f, nullptr) << r.error().debug();
  EXPECT_EQ(f->message.rfind("codex_read_history join error: ", 0), 0u) << f->message;
  EXPECT_GT(f->message.size(), std::string("codex_read_history join error: ").size());
}

}  // namespace
