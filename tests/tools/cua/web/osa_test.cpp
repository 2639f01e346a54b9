// The browser tools' osascript runner against recording shell scripts: the
// argument vector, what counts as the answer, how standard error is
// classified, large answers and the time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/cua/web/web_world.h"

namespace {

using namespace webtest;
using Clock = std::chrono::steady_clock;

class Osa : public WebTest {
 protected:
  std::filesystem::path program;

  void use(const std::string& body) {
    program = testsupport::write_fake_program(home.path / "osascript", body);
    json w = world();
    w["programs"] = {{"osascript", program.string()}};
    load(w);
  }
  static std::expected<std::string, tools::ToolError> run(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return web::osa("on run argv\nreturn 1\nend run", "the argument", limit);
  }
  static std::string text(const std::expected<std::string, tools::ToolError>& r) {
    if (r) return "ok:" + *r;
    return std::get<tools::ToolError::Failed>(r.error().v).message;
  }
};

TEST_F(Osa, ArgumentsAndAnswers) {
  struct Case {
    std::string body;
    std::string want;
  };
  std::string long_err(300, 'e');
  std::vector<Case> cases = {
      {"printf 'a b \\n\\n'", "ok:a b "},
      {"printf 'x \\n'", "ok:x "},
      {"printf 'x\\r\\n'", "ok:x\r"},
      {"printf '\\n\\n'", "ok:"},
      {"true", "ok:"},
      {"printf 'result\\n'; echo 'osascript[42] warning: something' >&2; exit 3", "ok:result"},
      {"printf '  \\n'; echo '  ' >&2", "ok:  "},
      {"echo 'execution error: Google Chrome got an error: Executing JavaScript through AppleScript is turned off. "
       "(12)' >&2; exit 1",
       "missing_setting:browser_js"},
      {"echo \"Safari got an error: You must enable the 'Allow JavaScript from Apple Events' option\" >&2",
       "missing_setting:browser_js"},
      {"echo 'execution error: Not authorized to send Apple events to Safari. (-1743)' >&2; exit 1",
       "missing_tcc:automation_browser"},
      {"echo 'NOT AUTHORIZED TO SEND APPLE EVENTS' >&2", "missing_tcc:automation_browser"},
      {"echo 'error (-1743)' >&2", "missing_tcc:automation_browser"},
      {"printf '  execution error:\\n\\n  Can\\342\\200\\231t get tab 9.  (-1719)\\n' >&2; exit 1",
       "browser: execution error: Can’t get tab 9. (-1719)"},
      {"printf '" + long_err + "' >&2", "browser: " + std::string(200, 'e') + "…"},
      // Output that is not UTF-8 counts as empty.
      {"printf 'ab\\377\\n'", "ok:"},
      {"printf 'ab\\377\\n'; echo 'boom' >&2", "browser: boom"},
      {"printf 'fine\\n'; printf '\\377 (-1743)' >&2", "ok:fine"},
      {"printf '\\n'; printf '\\377 (-1743)' >&2", "ok:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    use(c.body);
    EXPECT_EQ(text(run()), c.want);
  }
  auto calls = testsupport::fake_calls(program);
  ASSERT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-e", "on run argv\nreturn 1\nend run", "the argument"}));
}

TEST_F(Osa, LargeAnswersArriveWhole) {
  // 200 KB on standard output and 100 KB on standard error, far beyond a pipe's buffer.
  use("head -c 204800 /dev/zero | tr '\\0' 'a'; head -c 102400 /dev/zero | tr '\\0' 'b' >&2");
  auto r = run();
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(*r, std::string(204800, 'a'));
}

TEST_F(Osa, OverLongAnswerIsItsOwnFailure) {
  // One byte past the 16 MiB the runner keeps: not a page's bad JSON, not a short list.
  use("printf '{\"items\":['; head -c 16777207 /dev/zero | tr '\\0' ' '");
  EXPECT_EQ(
      text(run()),
      "browser_too_long: 浏览器的回答超过 16 MiB，没有收下（页面或标签页列表太大了；换个小点的页面，或关掉些标签页）");
  // Exactly 16 MiB is still an answer.
  use("head -c 16777216 /dev/zero | tr '\\0' 'a'");
  auto r = run();
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->size(), 16777216u);
  // A standard error past it still explains the failure, a character cut in two at the end dropped.
  use("{ printf 'boom '; yes '\342\202\254' | tr -d '\\n' | head -c 17000000; } >&2; exit 1");
  std::string euros;
  for (int i = 0; i < 195; ++i) euros += "€";
  EXPECT_EQ(text(run()), "browser: boom " + euros + "…");
}

TEST_F(Osa, TimeOutKillsAndReaps) {
  use("true");
  ASSERT_TRUE(run());  // the runtime's own descriptors exist before the count is taken
  testsupport::ProcWatch watch;
  use("echo started >&2; exec sleep 3600");
  auto start = Clock::now();
  auto r = run(std::chrono::milliseconds(300));
  auto took = Clock::now() - start;
  EXPECT_EQ(
      text(r),
      "browser_timeout: 浏览器没回应（第一次用时 macOS 会问能不能控制它——请用户在弹窗里点「好」；或者这个页面卡住了）");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, testsupport::kWaitLimit) << "waited for the program";
  // Killed and reaped by the time the runner answers.
  EXPECT_TRUE(testsupport::child_pids().empty());
  EXPECT_TRUE(watch.wait_fds_back(testsupport::kWaitLimit)) << watch.fd_report();
}

TEST_F(Osa, ProgramThatCannotStart) {
  json w = world();
  w["programs"] = {{"osascript", (home.path / "missing").string()}};
  load(w);
  std::string got = text(run());
  EXPECT_TRUE(got.starts_with("osascript: ")) << got;
  EXPECT_NE(got.find("No such file"), std::string::npos) << got;
}

}  // namespace
