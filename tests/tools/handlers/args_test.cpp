// Texts that become C strings (paths, commands, refs, addresses, program
// arguments) are refused when they hold a NUL byte, through tools::dispatch,
// before anything runs: the system would see only the text before the NUL.
#include "tools/handlers/args.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_programs.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tools::json;

std::string nul(std::string_view before, std::string_view after) {
  return std::string(before) + '\0' + std::string(after);
}

struct NulArgs : ::testing::Test {
  testsupport::SimMac mac;
  testsupport::TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::path osa = mac.dir / "osascript";

  void SetUp() override {
    auto r = testsupport::run_program({"sh", "-c",
                                       "cd '" + root.string() +
                                           "' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                                           "--allow-empty -m first && echo x > tracked"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    testsupport::write_fake_program(osa, "echo ran");
    mac.set(json{{"programs", {{"osascript", osa.string()}}}});
  }
  std::string refusal(const std::string& tool, const json& args, const std::string& mode,
                      std::optional<std::string> workspace) {
    auto d = tooltest::dispatch(tool, args, mode, std::move(workspace));
    auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
    if (!done) return "needs grant: " + std::get<tools::Dispatched::NeedsGrant>(d.v).reason;
    if (done->ok) return "ok: " + done->result->dump();
    return *done->error;
  }
  int commits() {
    auto r = testsupport::run_program({"git", "-C", root.string(), "rev-list", "--count", "HEAD"});
    return std::stoi(r.out);
  }
};

TEST_F(NulArgs, EveryToolFamilyRefusesBeforeAnythingRuns) {
  struct Row {
    std::string tool;
    json args;
    std::string name;  // the argument the refusal names
  };
  const std::string made = (root / "made").string();
  const Row rows[] = {
      // The sensitive list judges the whole text; the system would create ".env".
      {"write_file", {{"path", nul(".env", ".txt")}, {"content", "SECRET"}}, "path"},
      {"write_file", {{"path", nul(".npmrc", "x")}, {"content_b64", ""}}, "path"},
      {"read_file", {{"path", nul("tracked", "/../.env")}}, "path"},
      {"edit_file", {{"path", nul("tracked", "x")}, {"old_string", "x"}, {"new_string", "y"}}, "path"},
      {"list_dir", {{"path", nul(".", "x")}}, "path"},
      {"browse_directory", {{"path", nul("~", "/x")}}, "path"},
      {"grep", {{"pattern", nul("x", "y")}}, "pattern"},
      {"grep", {{"pattern", "x"}, {"path", nul("tracked", "x")}}, "path"},
      {"shell_exec", {{"cmd", nul("touch made", "; echo b")}, {"_builtin", true}}, "cmd"},
      {"bash", {{"command", nul("touch made", "")}, {"_builtin", true}}, "command"},
      {"shell_exec", {{"cmd", "touch made"}, {"cwd", nul(".", "x")}, {"_builtin", true}}, "cwd"},
      {"shell_exec", {{"cmd", "touch made"}, {"workdir", nul(".", "x")}, {"_builtin", true}}, "workdir"},
      {"bash_persistent", {{"cmd", nul("touch made", "")}, {"_builtin", true}}, "cmd"},
      {"git_checkout", {{"ref", nul("main", "x")}}, "ref"},
      {"git_branch", {{"name", nul("b", "x")}}, "name"},
      {"git_diff", {{"path", nul("tracked", "x")}}, "path"},
      {"git_commit", {{"message", nul("m", "x")}}, "message"},
      {"git_commit", {{"message", "m"}, {"files", {"tracked", nul("tracked", "x")}}}, "files"},
      {"web_fetch", {{"url", nul("http://127.0.0.1:9/", "x")}}, "url"},
      {"codex_resume", {{"session_id", nul("s", "x")}, {"prompt", "p"}, {"cwd", root.string()}}, "session_id"},
      {"codex_resume", {{"session_id", "s"}, {"prompt", "p"}, {"cwd", nul(root.string(), "x")}}, "cwd"},
      {"codex_resume",
       {{"session_id", "s"}, {"prompt", "p"}, {"cwd", root.string()}, {"model", nul("o3", "")}},
       "model"},
      {"codex_read_history", {{"rollout_path", nul("/tmp/x.jsonl", "")}}, "rollout_path"},
      {"mac:applescript", {{"script", nul("return 1", "do shell script \"x\"")}}, "script"},
      {"mac:focus_app", {{"target", nul("Finder", "")}}, "target"},
      {"mac:screenshot", {{"bundle_id", nul("com.apple.Finder", "")}}, "bundle_id"},
  };
  for (const auto& mode : {"sandboxed"s, "yolo"s}) {
    for (const auto& r : rows) {
      EXPECT_EQ(refusal(r.tool, r.args, mode, root.string()),
                "invalid_args: " + r.name + " must not contain a NUL byte")
          << mode << " " << r.tool << " " << r.args.dump();
    }
  }
  EXPECT_FALSE(fs::exists(root / ".env"));
  EXPECT_FALSE(fs::exists(root / ".npmrc"));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(testsupport::read_file(root / "tracked"), "x\n");
  EXPECT_EQ(commits(), 1);
  EXPECT_TRUE(testsupport::fake_calls(osa).empty());
  auto listed = tooltest::call("bash_list", json::object(), tooltest::yolo());
  ASSERT_TRUE(listed);
  for (const auto& p : (*listed)["processes"]) EXPECT_NE(p["cmd"], "touch made") << p;
}

TEST_F(NulArgs, AWorkspaceRootWithANulIsRefusedForEveryToolThatUsesIt) {
  const std::string bad = nul(root.string(), "/elsewhere");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"write_file", {{"path", ".env"}, {"content", "x"}}},
           {"glob", {{"pattern", "*"}}},
           {"shell_exec", {{"cmd", "touch made"}, {"_builtin", true}}},
           {"git_status", json::object()},
       }) {
    EXPECT_EQ(refusal(tool, args, "yolo", bad), "invalid_args: workspace_root must not contain a NUL byte") << tool;
  }
  EXPECT_FALSE(fs::exists(root / ".env"));
  EXPECT_FALSE(fs::exists(root / "made"));
  // echo returns its arguments and never looks at the root, also when the
  // session answers it on its own thread.
  EXPECT_EQ(refusal("echo", {{"a", 1}}, "sandboxed", bad), R"(ok: {"echo":{"a":1}})");
  auto at_once = tools::dispatch_at_once("echo", {{"a", 1}}, "sandboxed", bad, 30000);
  ASSERT_TRUE(at_once);
  auto done = std::get<tools::Dispatched::Done>(at_once->v);
  EXPECT_TRUE(done.ok) << done.error.value_or("");
  EXPECT_EQ(done.result.value_or(json()).dump(), R"({"echo":{"a":1}})");
}

TEST_F(NulArgs, TextsThatNeverBecomeCStringsMayHoldNul) {
  // File content, edit strings and a shell command's output are data.
  auto written = tooltest::call("write_file", {{"path", "data.bin"}, {"content", nul("a", "b")}}, tooltest::yolo(root));
  ASSERT_TRUE(written) << tooltest::error_text(written);
  EXPECT_EQ(testsupport::read_file(root / "data.bin"), nul("a", "b"));
  auto edited = tooltest::call("edit_file", {{"path", "data.bin"}, {"old_string", nul("a", "")}, {"new_string", "c"}},
                               tooltest::yolo(root));
  ASSERT_TRUE(edited) << tooltest::error_text(edited);
  EXPECT_EQ(testsupport::read_file(root / "data.bin"), "cb");
}

TEST(NoNul, NamesTheArgument) {
  EXPECT_TRUE(tools::handlers::no_nul("plain", "path"));
  auto refused = tools::handlers::no_nul(nul("", ""), "path");
  ASSERT_FALSE(refused);
  EXPECT_EQ(tooltest::refusal_kind(std::unexpected(refused.error())), tools::RefusalKind::InvalidArgs);
  auto read = tools::handlers::arg_c_string(json{{"url", nul("http://x/", "")}}, "url");
  ASSERT_FALSE(read);
  EXPECT_EQ(tooltest::error_text(std::unexpected(read.error())), "url must not contain a NUL byte");
  EXPECT_EQ(tooltest::error_text(std::unexpected(tools::handlers::arg_c_string(json(1), "url").error())),
            "missing required arg \"url\"");
}

}  // namespace
