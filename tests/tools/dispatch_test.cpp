#include "tools/mod.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

tools::Dispatched run(std::string tool, tools::json args, std::string mode = "sandboxed", uint64_t timeout = 30000) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, tools::dispatch(tool, args, mode, std::nullopt, timeout),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

TEST(Dispatch, EchoReturnsArgumentsAsReceived) {
  auto d = run("echo", {{"a", 1}});
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.result->dump(), R"({"echo":{"a":1}})");
  auto n = std::get<tools::Dispatched::Done>(run("echo", nullptr).v);
  EXPECT_EQ(n.result->dump(), R"({"echo":null})");
}

TEST(Dispatch, UnknownToolsKeepTheirNameQuoted) {
  for (std::string name : {"Echo", "echo ", "x", "this_tool_name_is_much_too_long_to_exist"}) {
    auto done = std::get<tools::Dispatched::Done>(run(name, nullptr).v);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error->rfind("Unknown tool \"" + name + "\" — sidecar implements: read_file/", 0), 0u)
        << *done.error;
  }
}

TEST(Dispatch, ContextAndOutcomeMapping) {
  EXPECT_EQ(tools::make_context("sandboxed", std::nullopt, 0).timeout.count(), 1000);
  EXPECT_EQ(tools::make_context("sandboxed", std::nullopt, 1001).timeout.count(), 1001);
  EXPECT_TRUE(tools::make_context("yolo", std::nullopt, 0).elevated);
  for (auto m : {"YOLO", "yolo ", "", "sandboxed"}) EXPECT_FALSE(tools::make_context(m, std::nullopt, 0).elevated);

  using tools::RefusalKind;
  auto grant = [](RefusalKind k) {
    auto d = tools::to_dispatched("t", std::unexpected(tools::ToolError::refused(k, "m")));
    return std::get<tools::Dispatched::NeedsGrant>(d.v).suggested_grant;
  };
  EXPECT_EQ(grant(RefusalKind::SandboxPathEscape), "fs_full");
  EXPECT_EQ(grant(RefusalKind::SensitiveFile), "fs_full");
  EXPECT_EQ(grant(RefusalKind::SandboxCommandNotAllowed), "shell_full");
  EXPECT_EQ(grant(RefusalKind::NetworkEgressDenied), "network_egress");
  EXPECT_EQ(grant(RefusalKind::ComputerUse), "computer_use");
  EXPECT_EQ(grant(RefusalKind::SensitiveAction), "computer_use_sensitive");

  auto ia = std::get<tools::Dispatched::Done>(
      tools::to_dispatched("t", std::unexpected(tools::ToolError::invalid_args("missing required arg \"path\""))).v);
  EXPECT_EQ(*ia.error, "invalid_args: missing required arg \"path\"");
  auto to = std::get<tools::Dispatched::Done>(tools::to_dispatched("grep", std::unexpected(tools::ToolError::timeout())).v);
  EXPECT_EQ(*to.error, "Tool \"grep\" timed out");
}

TEST(ToolError, DebugForms) {
  EXPECT_EQ(tools::ToolError::failed("no \"x\"\n").debug(), "Failed(\"no \\\"x\\\"\\n\")");
  EXPECT_EQ(tools::ToolError::invalid_args("bad").debug(), "Refused { kind: InvalidArgs, message: \"bad\" }");
  EXPECT_EQ(tools::ToolError::timeout().debug(), "Timeout");
}
