// The System Events app list and focusing an app, through a stand-in osascript.
#include "tools/cua/apps.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_programs.h"
#include "support/sim_mac.h"
#include "util/runtime.h"

namespace {

namespace apps = tools::cua::apps;
namespace as = tools::cua::applescript;
using nlohmann::json;

template <class T>
T run_co(boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(runtime::io(), std::move(aw), boost::asio::use_future).get();
}

TEST(ListAppsScript, IsTheSixteenLineSystemEventsScript) {
  EXPECT_EQ(apps::LIST_APPS_SCRIPT.size(), 496u);
  EXPECT_EQ(std::count(apps::LIST_APPS_SCRIPT.begin(), apps::LIST_APPS_SCRIPT.end(), '\n'), 15);
  EXPECT_TRUE(apps::LIST_APPS_SCRIPT.starts_with("set out to {}\ntell application \"System Events\"\n"));
  EXPECT_TRUE(apps::LIST_APPS_SCRIPT.ends_with("return out as text"));
}

TEST(ParseListing, Rows) {
  auto r = apps::parse_listing(
      "com.apple.finder\tFinder\t301\r\n\nmissing value\tSome App\t123\n com.x \t Spaced \t  -7 \t\n");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (apps::AppInfo{"com.apple.finder", "Finder", 301}));
  EXPECT_EQ((*r)[1], (apps::AppInfo{std::nullopt, "Some App", 123}));
  // Bundle id and name stay as printed; the pid text is trimmed.
  EXPECT_EQ((*r)[2], (apps::AppInfo{" com.x ", " Spaced ", -7}));
  EXPECT_EQ(apps::to_json((*r)[1]).dump(), R"({"bundle_id":null,"name":"Some App","pid":123})");
  auto empty = apps::parse_listing("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseListing, OneBadLineFailsAll) {
  struct Row {
    std::string out, error;
  };
  for (const auto& [out, error] : std::vector<Row>{
           {"a\tA\t1\nno tabs here\n", "malformed osascript output: no tabs here"},
           {"a\tone tab\n", "malformed osascript output: a\tone tab"},
           {"a\tA\t12a\n", "malformed osascript output: bad pid: 12a"},
           {"a\tA\t 1\t2\n", "malformed osascript output: bad pid:  1\t2"},
           {"a\tA\t+-1\n", "malformed osascript output: bad pid: +-1"},
           {"a\tA\t2147483648\n", "malformed osascript output: bad pid: 2147483648"},
           {"a\tA\t\n", "malformed osascript output: bad pid: "},
       }) {
    auto r = apps::parse_listing(out);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().text(), error);
  }
}

TEST(ParsePid, SignedDecimalOnly) {
  EXPECT_EQ(apps::parse_pid("123"), 123);
  EXPECT_EQ(apps::parse_pid("+123"), 123);
  EXPECT_EQ(apps::parse_pid("-5"), -5);
  EXPECT_EQ(apps::parse_pid("-2147483648"), INT32_MIN);
  for (std::string_view bad : {"", "+", "-", "++1", "+-1", " 1", "1 ", "0x10", "2147483648", "1.0", "com.apple.x"})
    EXPECT_FALSE(apps::parse_pid(bad)) << bad;
}

TEST(CheckOk, MissingPermissionWinsOverTheExitCode) {
  as::AppleScriptResult r{"", "boom", 1, 3, "automation:Finder"};
  EXPECT_EQ(apps::check_ok(r).error().text(), "missing TCC: automation:Finder");
  r.missing_tcc.reset();
  EXPECT_EQ(apps::check_ok(r).error().text(), "osascript exited 1: boom");
  r.exit_code = 0;
  EXPECT_TRUE(apps::check_ok(r));
}

TEST(AppReference, BundleIdOrName) {
  struct Row {
    std::string target, ref;
  };
  for (const auto& [target, ref] : std::vector<Row>{
           {"com.apple.Safari", R"(application id "com.apple.Safari")"},
           {"Google Chrome", R"(application "Google Chrome")"},
           {"Notes.app Beta", R"(application "Notes.app Beta")"},
           {"Safari", R"(application "Safari")"},
           {"a\"b.c", R"(application id "a\"b.c")"},
           {R"(Back\slash "Q")", R"(application "Back\\slash \"Q\"")"},
       })
    EXPECT_EQ(apps::app_reference(target), ref) << target;
}

class AppsThroughOsascript : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  std::filesystem::path osa = mac.dir / "osascript";

  void use(const std::string& body) {
    testsupport::write_fake_program(osa, body);
    mac.set(json{{"programs", {{"osascript", osa.string()}}}});
  }
};

TEST_F(AppsThroughOsascript, ListRunsTheListerScript) {
  use(R"(printf 'com.apple.finder\tFinder\t301\nmissing value\tHelper\t77\n')");
  auto r = run_co(apps::list_apps());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<apps::AppInfo>{{"com.apple.finder", "Finder", 301}, {std::nullopt, "Helper", 77}}));
  auto calls = testsupport::fake_calls(osa);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-e", std::string(apps::LIST_APPS_SCRIPT)}));
}

TEST_F(AppsThroughOsascript, ListErrors) {
  use(R"SH(echo "execution error: Not authorized to send Apple events to System Events. (-1743)" >&2; exit 1)SH");
  EXPECT_EQ(run_co(apps::list_apps()).error().text(), "missing TCC: automation:System Events");
  use(R"(printf 'oops' >&2; exit 2)");
  EXPECT_EQ(run_co(apps::list_apps()).error().text(), "osascript exited 2: oops");
}

TEST_F(AppsThroughOsascript, FocusActivatesByReference) {
  use(R"SH(case "$2" in *NoSuch*) echo "execution error: Can't get application \"NoSuch\". (-1728)" >&2; exit 1;; esac)SH");
  ASSERT_TRUE(run_co(apps::focus_app("com.apple.Safari")));
  ASSERT_TRUE(run_co(apps::focus_app("Safari")));
  auto missing = run_co(apps::focus_app("NoSuch"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "osascript exited 1: execution error: Can't get application \"NoSuch\". (-1728)\n");
  auto calls = testsupport::fake_calls(osa);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][1], R"(tell application id "com.apple.Safari" to activate)");
  EXPECT_EQ(calls[1][1], R"(tell application "Safari" to activate)");
}

}  // namespace
