#include "tools/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "support/http_peer.h"
#include "support/support.h"
#include "tools/tool_call.h"
#include "util/deadline.h"

namespace {

tools::Dispatched dispatch_call(std::string tool, tools::json args, std::string mode = "sandboxed",
                                uint64_t timeout = 30000) {
  boost::asio::io_context io;
  auto fut =
      boost::asio::co_spawn(io, tools::dispatch(tool, args, mode, std::nullopt, timeout), boost::asio::use_future);
  io.run();
  return fut.get();
}

// Rows of a table of the test's own, as a maintainer would add them beside echo.
tools::ToolResult text_length(const tools::json& args, const tools::ToolContext&) {
  if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
    return tools::invalid_args("missing required arg \"text\"");
  return tools::json{{"length", args["text"].get_ref<const std::string&>().size()}};
}
tools::ToolResult asks_for_a_grant(const tools::json&, const tools::ToolContext& ctx) {
  if (ctx.elevated) return tools::json("read");
  return std::unexpected(tools::ToolError::refused(tools::RefusalKind::SensitiveFile, "a secret"));
}
boost::asio::awaitable<tools::ToolResult> waits(tools::json, const tools::ToolContext&) { co_return tools::json(1); }

constexpr tools::ToolRow kTestRows[] = {
    {"text_length", &text_length},
    {"text_length_rootless", &text_length, tools::Root::unread},
    {"asks_for_a_grant", &asks_for_a_grant},
    {"waits", &waits},
};

// An answer given at once, as text: "none" when the tool must wait.
std::string answered_at_once(std::string_view tool, const tools::json& args, std::string_view mode = "sandboxed",
                             std::optional<std::string> root = std::nullopt) {
  auto d = tools::dispatch_at_once(kTestRows, tool, args, mode, std::move(root), 30000);
  if (!d) return "none";
  if (auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&d->v))
    return "grant " + grant->suggested_grant + ": " + grant->reason;
  auto& done = std::get<tools::Dispatched::Done>(d->v);
  return done.ok ? "ok: " + done.result->dump() : "error: " + *done.error;
}

}  // namespace

// Each row runs its own handler, and whether a NUL in the root is refused is the row's own column.
TEST(Dispatch, CallsAnsweredAtOnceRunTheirRowsOwnHandler) {
  const std::string nul_root("/w\0/x", 5);
  struct Case {
    std::string tool;
    tools::json args;
    std::string mode;
    std::optional<std::string> root;
    std::string want;
  } cases[] = {
      {"text_length", {{"text", "four"}}, "sandboxed", std::nullopt, R"(ok: {"length":4})"},
      {"text_length", {{"text", "four"}}, "yolo", "/w", R"(ok: {"length":4})"},
      {"text_length",
       {{"txt", "four"}},
       "sandboxed",
       std::nullopt,
       R"(error: invalid_args: missing required arg "text")"},
      {"text_length",
       {{"text", "four"}},
       "yolo",
       nul_root,
       "error: invalid_args: workspace_root must not contain a NUL byte"},
      {"text_length_rootless", {{"text", "four"}}, "sandboxed", nul_root, R"(ok: {"length":4})"},
      {"asks_for_a_grant", nullptr, "sandboxed", std::nullopt, "grant fs_full: a secret"},
      {"asks_for_a_grant", nullptr, "yolo", std::nullopt, R"(ok: "read")"},
      {"waits", nullptr, "yolo", std::nullopt, "none"},
      {"echo",
       {{"a", 1}},
       "sandboxed",
       std::nullopt,
       R"(error: Unknown tool "echo" — sidecar implements: read_file/write_file/edit_file/list_dir/glob/grep/shell_exec/bash_persistent/bash_tail/bash_kill/bash_list/git_*/web_fetch/codex_detect/codex_list_sessions/codex_read_history/codex_read_generated_images/codex_resume/mac:*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(answered_at_once(c.tool, c.args, c.mode, c.root), c.want) << c.tool;

  // The agent's own table: echo's row keeps the root out of it, on both paths; the rest wait.
  EXPECT_TRUE(tools::completes_at_once("echo"));
  EXPECT_TRUE(tools::completes_at_once("nope"));  // answered at once with its failure
  EXPECT_FALSE(tools::completes_at_once("read_file"));
  EXPECT_FALSE(tools::dispatch_at_once("read_file", {{"path", "x"}}, "yolo", std::nullopt, 30000));
  auto echoed = tools::dispatch_at_once("echo", {{"a", 1}}, "sandboxed", nul_root, 30000);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(std::get<tools::Dispatched::Done>(echoed->v).result->dump(), R"({"echo":{"a":1}})");
  auto awaited = tooltest::call("echo", {{"a", 1}}, tools::ToolContext{nul_root});
  ASSERT_TRUE(awaited) << awaited.error().debug();
  EXPECT_EQ(awaited->dump(), R"({"echo":{"a":1}})");
}

TEST(Dispatch, EchoReturnsArgumentsAsReceived) {
  auto d = dispatch_call("echo", {{"a", 1}});
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.result->dump(), R"({"echo":{"a":1}})");
  auto n = std::get<tools::Dispatched::Done>(dispatch_call("echo", nullptr).v);
  EXPECT_EQ(n.result->dump(), R"({"echo":null})");
}

TEST(Dispatch, UnknownToolsKeepTheirNameQuoted) {
  for (std::string name : {"Echo", "echo ", "x", "this_tool_name_is_much_too_long_to_exist"}) {
    auto done = std::get<tools::Dispatched::Done>(dispatch_call(name, nullptr).v);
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
  auto to =
      std::get<tools::Dispatched::Done>(tools::to_dispatched("grep", std::unexpected(tools::ToolError::timeout())).v);
  EXPECT_EQ(*to.error, "Tool \"grep\" timed out");
}

TEST(ToolError, DebugForms) {
  EXPECT_EQ(tools::ToolError::failed("no \"x\"\n").debug(), "Failed(\"no \\\"x\\\"\\n\")");
  EXPECT_EQ(tools::ToolError::invalid_args("bad").debug(), "Refused { kind: InvalidArgs, message: \"bad\" }");
  EXPECT_EQ(tools::ToolError::timeout().debug(), "Timeout");
}

TEST(ToolError, QuotedFormsInEveryMessageThatNamesATool) {
  struct Case {
    std::string text, quoted;
  };
  std::vector<Case> cases = {
      {"grep", R"("grep")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"bell\x07 del\x7f esc\x1b", R"("bell\u{7} del\u{7f} esc\u{1b}")"},
      {"中文 café ✓", R"("中文 café ✓")"},
      {"nb\u00a0sp zw\u200dj", R"("nb\u{a0}sp zw\u{200d}j")"},
      {"\u0301accent first", R"("\u{301}accent first")"},
  };
  for (const auto& c : cases) {
    auto to =
        std::get<tools::Dispatched::Done>(tools::to_dispatched(c.text, std::unexpected(tools::ToolError::timeout())).v);
    EXPECT_EQ(*to.error, "Tool " + c.quoted + " timed out");
    if (!tools::find_tool(c.text)) {
      auto unknown = std::get<tools::Dispatched::Done>(dispatch_call(c.text, nullptr).v);
      EXPECT_EQ(unknown.error->substr(0, unknown.error->find(" — ")), "Unknown tool " + c.quoted);
    }
    EXPECT_EQ(tools::ToolError::failed(c.text).debug(), "Failed(" + c.quoted + ")");
    EXPECT_EQ(tools::ToolError::refused(tools::RefusalKind::SensitiveAction, c.text).debug(),
              "Refused { kind: SensitiveAction, message: " + c.quoted + " }");
  }
}

TEST(Dispatch, TheUnknownToolTextInFullAndNoGrantForInvalidArgs) {
  auto done = std::get<tools::Dispatched::Done>(dispatch_call("nope", {{"a", 1}}).v);
  EXPECT_FALSE(done.result.has_value());
  EXPECT_EQ(*done.error,
            "Unknown tool \"nope\" — sidecar implements: read_file/write_file/edit_file/list_dir/glob/grep/shell_exec/"
            "bash_persistent/bash_tail/bash_kill/bash_list/git_*/web_fetch/codex_detect/codex_list_sessions/"
            "codex_read_history/codex_read_generated_images/codex_resume/mac:*");
  // Every refusal kind but InvalidArgs asks for a grant; InvalidArgs never does.
  for (int k = 0; k <= static_cast<int>(tools::RefusalKind::SensitiveAction); ++k) {
    auto kind = static_cast<tools::RefusalKind>(k);
    auto d = tools::to_dispatched("t", std::unexpected(tools::ToolError::refused(kind, "why")));
    EXPECT_EQ(std::holds_alternative<tools::Dispatched::NeedsGrant>(d.v), kind != tools::RefusalKind::InvalidArgs)
        << tools::refusal_kind_name(kind);
  }
  EXPECT_EQ(tools::make_context("yolo", "/w", 999).timeout.count(), 1000);
  EXPECT_EQ(tools::make_context("yolo", "/w", 1000).timeout.count(), 1000);
  EXPECT_EQ(*tools::make_context("yolo", "/w", 0).workspace_root, "/w");
  auto ok_null = std::get<tools::Dispatched::Done>(tools::to_dispatched("t", tools::json(nullptr)).v);
  EXPECT_TRUE(ok_null.ok);
  ASSERT_TRUE(ok_null.result.has_value());
  EXPECT_TRUE(ok_null.result->is_null());
  EXPECT_FALSE(ok_null.error.has_value());
}

// The frame may carry any unsigned 64-bit limit. One too large to add to the
// clock means no limit; it must never wrap to a negative one that ends every
// wait at once.
TEST(Dispatch, HugeTimeLimitsMeanNoLimit) {
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  for (uint64_t ms : {kHuge, uint64_t{1} << 63, (uint64_t{1} << 63) - 1, uint64_t{1} << 62}) {
    auto ctx = tools::make_context("yolo", std::nullopt, ms);
    EXPECT_GT(ctx.timeout.count(), 0) << ms;
    EXPECT_FALSE(ctx.deadline(std::chrono::steady_clock::now())) << ms;
  }
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(tools::make_context("yolo", std::nullopt, 1500).deadline(now), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(util::deadline_after(std::chrono::milliseconds(-5), now), now);
  EXPECT_FALSE(util::deadline_after(std::chrono::milliseconds::max(), std::chrono::steady_clock::time_point::max()));

  testsupport::TempDir tmp;
  const std::string root = tmp.path.string();
  auto init = testsupport::run_program({"sh", "-c", "cd '" + root + "' && git init -q && echo needle > f"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  testsupport::TempDir peer_dir;
  testsupport::HttpPeer peer{peer_dir.path};
  peer.set_routes({{"/page", {{"body", "fetched"}}}});

  auto result = [&](const std::string& tool, tools::json args) {
    auto d = tooltest::dispatch(tool, std::move(args), "yolo", root, kHuge);
    auto& done = std::get<tools::Dispatched::Done>(d.v);
    EXPECT_TRUE(done.ok) << tool << ": " << done.error.value_or("");
    return done.result.value_or(tools::json());
  };
  EXPECT_EQ(result("shell_exec", {{"cmd", "sleep 0.2; echo done"}})["stdout"], "done\n");
  EXPECT_EQ(result("grep", {{"pattern", "needle"}})["exit_code"], 0);
  EXPECT_EQ(result("git_status", tools::json::object())["exit_code"], 0);
  EXPECT_EQ(result("web_fetch", {{"url", peer.base_url() + "/page"}})["body"], "fetched");
}
