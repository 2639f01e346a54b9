// AppleScript runs against a stand-in osascript: output, exit status,
// missing Automation permission, time limit and a program that cannot start.
#include "tools/cua/applescript.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_programs.h"
#include "support/sim_mac.h"
#include "tools/tool_call.h"
#include "util/runtime.h"

namespace {

namespace as = tools::cua::applescript;
using nlohmann::json;
using namespace std::chrono_literals;

as::RunResult run(std::string script, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return boost::asio::co_spawn(runtime::io(), as::run(std::move(script), limit), boost::asio::use_future).get();
}

TEST(DetectMissingTcc, Table) {
  struct Row {
    std::string err;
    std::optional<std::string> want;
  };
  std::vector<Row> rows = {
      {"", std::nullopt},
      {"execution error: something else (-1728)", std::nullopt},
      {"execution error: Not authorized to send Apple events to Finder. (-1743)\n", "automation:Finder"},
      {"Not authorized to send Apple events to System Events. (-1743)", "automation:System Events"},
      {"errAEEventWouldRequireUserConsent", "automation"},
      {"-1743 but nobody named", "automation"},
      // The name runs to the first line feed or full stop, trimmed.
      {"-1743: Apple events to   Google Chrome  \nmore", "automation:Google Chrome"},
      {"-1743: Apple events to com.apple.Notes.", "automation:com"},
      // No end mark, or nothing before it: no name.
      {"-1743: Apple events to Finder", "automation"},
      {"-1743: Apple events to  .", "automation"},
      {"-1743 Apple events to\tFinder.", "automation"},  // "Apple events to " needs its blank
  };
  for (const auto& r : rows) EXPECT_EQ(as::detect_missing_tcc(r.err), r.want) << r.err;
}

TEST(AppleScriptError, Texts) {
  EXPECT_EQ((as::AppleScriptError{as::AppleScriptError::Spawn{"No such file or directory (os error 2)"}}.text()),
            "osascript failed to spawn: No such file or directory (os error 2)");
  EXPECT_EQ((as::AppleScriptError{as::AppleScriptError::Timeout{500}}.text()), "osascript exceeded 500ms timeout");
  EXPECT_EQ((as::AppleScriptError{as::AppleScriptError::ReadFailed{"Input/output error (os error 5)"}}.text()),
            "osascript output could not be read: Input/output error (os error 5)");
}

class AppleScriptRun : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  std::filesystem::path osa = mac.dir / "osascript";

  void use(const std::string& body) {
    testsupport::write_fake_program(osa, body);
    mac.set(json{{"programs", {{"osascript", osa.string()}}}});
  }
};

TEST_F(AppleScriptRun, PassesTheScriptAndReadsTheOutcome) {
  use(R"(printf 'out\n'; printf 'warn\n' >&2; exit 0)");
  auto r = run("tell application \"Finder\"\n  activate\nend tell");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "warn\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->missing_tcc);
  auto calls = testsupport::fake_calls(osa);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-e", "tell application \"Finder\"\n  activate\nend tell"}));
}

TEST_F(AppleScriptRun, NonZeroExitSignalAndBadBytesAreResults) {
  use(R"SH(printf 'a\377b'; echo "execution error: Not authorized to send Apple events to Finder. (-1743)" >&2; exit 1)SH");
  auto r = run("x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->missing_tcc, "automation:Finder");

  use("kill -9 $$");
  auto killed = run("x");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
}

TEST_F(AppleScriptRun, LimitPassedIsATimeoutWithTheLimit) {
  use("sleep 5");
  auto r = run("x", 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "osascript exceeded 150ms timeout");
  // A limit of 0 is never met, however quick the script.
  use("exit 0");
  auto zero = run("x", 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "osascript exceeded 0ms timeout");
}

TEST_F(AppleScriptRun, DurationCoversTheRun) {
  use("sleep 0.2");
  auto r = run("x");
  ASSERT_TRUE(r);
  EXPECT_GE(r->duration_ms, 200u);
}

TEST(AppleScriptSpawn, MissingProgramFailsToSpawn) {
  testsupport::SimMac mac;
  mac.set(json{{"programs", {{"osascript", (mac.dir / "nowhere" / "osascript").string()}}}});
  auto r = run("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "osascript failed to spawn: No such file or directory (os error 2)");
}

TEST_F(AppleScriptRun, LongOutputComesBackWhole) {
  // More than any small buffer: nothing may be cut and still reported ok.
  use("head -c 17000000 /dev/zero | tr '\\0' a; printf 'e%.0s' $(seq 1 3) >&2");
  auto r = run("x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_text.size(), 17'000'000u);
  EXPECT_EQ(r->stdout_text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r->stderr_text, "eee");

  // The same through the tool.
  auto d = tooltest::dispatch("mac:applescript", {{"script", "x"}}, "sandboxed", std::nullopt);
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  ASSERT_TRUE(done.ok) << done.error.value_or("");
  EXPECT_EQ((*done.result)["stdout"].get_ref<const std::string&>().size(), 17'000'000u);
}

TEST_F(AppleScriptRun, OutputPastTheBoundFailsInsteadOfComingBackCut) {
  struct Restore {
    size_t cap = as::limits().output_cap;
    ~Restore() { as::limits().output_cap = cap; }
  } restore;
  as::limits().output_cap = 1000;
  use("head -c 1000 /dev/zero | tr '\\0' a");
  auto exact = run("x");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->stdout_text, std::string(1000, 'a'));

  for (std::string body : {"head -c 1001 /dev/zero | tr '\\0' a", "head -c 5000 /dev/zero >&2"}) {
    use(body);
    auto r = run("x");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), "osascript output exceeded 1000 bytes; nothing returned");
  }
  auto d = tooltest::dispatch("mac:applescript", {{"script", "x"}}, "sandboxed", std::nullopt);
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.error, "osascript output exceeded 1000 bytes; nothing returned");
}

}  // namespace
