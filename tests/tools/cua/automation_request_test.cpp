// Automation candidates against a stand-in mdfind, and the per-app
// permission probes against a stand-in osascript.
#include "tools/cua/automation_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "support/fake_programs.h"
#include "support/sim_mac.h"
#include "util/runtime.h"

namespace {

namespace ar = tools::cua::automation_request;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<ar::ProbeOutcome> probe(std::vector<std::string> names) {
  return boost::asio::co_spawn(runtime::io(), ar::batch_probe(std::move(names)), boost::asio::use_future).get();
}

TEST(AutomationCandidates, TableShape) {
  ASSERT_EQ(ar::AUTOMATION_CANDIDATES.size(), 32u);
  EXPECT_EQ(ar::AUTOMATION_CANDIDATES.front().name, "System Events");
  EXPECT_EQ(ar::AUTOMATION_CANDIDATES[13].bundle_id, "company.thebrowser.Browser");
  EXPECT_EQ(ar::AUTOMATION_CANDIDATES[27].bundle_id, "com.todesktop.230313mzl4w4u92");
  EXPECT_EQ(ar::AUTOMATION_CANDIDATES.back().bundle_id, "com.apple.Terminal");
  std::set<std::string_view> categories, ids;
  for (const auto& c : ar::AUTOMATION_CANDIDATES) {
    categories.insert(c.category);
    ids.insert(c.bundle_id);
  }
  EXPECT_EQ(categories, (std::set<std::string_view>{"system", "apple", "browser", "comms", "productivity", "editor"}));
  EXPECT_EQ(ids.size(), 32u);
}

class Mdfind : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  std::filesystem::path mdfind = mac.dir / "mdfind";

  // Answers per bundle id: a path for Safari and Slack, a blank line for
  // Notes, a failure for Chrome, nothing for the rest.
  void SetUp() override {
    testsupport::write_fake_program(mdfind, R"(case "$1" in
  *'"com.apple.Safari"') echo /Applications/Safari.app;;
  *'"com.tinyspeck.slackmacgap"') printf '  /Applications/Slack.app';;
  *'"com.apple.Notes"') printf '\n \t\n';;
  *'"com.google.Chrome"') echo /Applications/Google\ Chrome.app; exit 1;;
esac)");
    mac.set(json{{"programs", {{"mdfind", mdfind.string()}}}});
  }
};

TEST_F(Mdfind, BundleInstalledAsksSpotlight) {
  EXPECT_TRUE(ar::bundle_installed("com.apple.Safari"));
  EXPECT_TRUE(ar::bundle_installed("com.tinyspeck.slackmacgap"));
  EXPECT_FALSE(ar::bundle_installed("com.apple.Notes"));    // blank output
  EXPECT_FALSE(ar::bundle_installed("com.google.Chrome"));  // non-zero exit
  EXPECT_FALSE(ar::bundle_installed("com.apple.Finder"));   // the capital F is asked about
  auto calls = testsupport::fake_calls(mdfind);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{R"(kMDItemCFBundleIdentifier == "com.apple.Safari")"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{R"(kMDItemCFBundleIdentifier == "com.apple.Finder")"}));
  // Finder and System Events are there without a query.
  EXPECT_TRUE(ar::bundle_installed("com.apple.finder"));
  EXPECT_TRUE(ar::bundle_installed("com.apple.systemevents"));
  EXPECT_EQ(testsupport::fake_calls(mdfind).size(), 5u);
}

TEST_F(Mdfind, ListInstalledKeepsTableOrder) {
  auto list = ar::list_installed();
  ASSERT_EQ(list.size(), 32u);
  std::vector<std::string> installed;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, ar::AUTOMATION_CANDIDATES[i].name);
    EXPECT_EQ(list[i].bundle_id, ar::AUTOMATION_CANDIDATES[i].bundle_id);
    EXPECT_EQ(list[i].category, ar::AUTOMATION_CANDIDATES[i].category);
    if (list[i].installed) installed.push_back(list[i].name);
  }
  EXPECT_EQ(installed, (std::vector<std::string>{"System Events", "Finder", "Safari", "Slack"}));
  EXPECT_EQ(testsupport::fake_calls(mdfind).size(), 30u);
  EXPECT_EQ(ar::to_json(list[2]).dump(),
            R"({"bundle_id":"com.apple.Safari","category":"apple","installed":true,"name":"Safari"})");
}

TEST(MdfindMissing, NothingIsInstalledButTheTwoSystemApps) {
  testsupport::SimMac mac;
  mac.set(json{{"programs", {{"mdfind", (mac.dir / "none").string()}}}});
  EXPECT_FALSE(ar::bundle_installed("com.apple.Safari"));
  EXPECT_TRUE(ar::bundle_installed("com.apple.finder"));
}

class Probes : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  std::filesystem::path osa = mac.dir / "osascript";

  void SetUp() override {
    // Finder: allowed; Mail: refused; anything named Nope: not installed;
    // the Slow app hangs past the probe limit.
    testsupport::write_fake_program(osa, R"SH(case "$2" in
  *'"Mail"'*) echo "execution error: Not authorized to send Apple events to Mail. (-1743)" >&2; exit 1;;
  *Nope*) printf '  execution error: Can'"'"'t get application "Nope". (-1728)\n\n' >&2; exit 1;;
  *Slow*) sleep 5;;
esac)SH");
    mac.set(json{{"programs", {{"osascript", osa.string()}}}});
    // Far above what a quick fake takes on a busy machine, far below the Slow app's hang.
    ar::timings().probe = 2000ms;
  }
  void TearDown() override { ar::timings() = {}; }
};

TEST_F(Probes, EachNameInTurnThenTheDesktopAppComesBack) {
  auto out = probe({" Nope ", "", "com.apple.finder", "Mail", "Slow App"});
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> lines;
  for (const auto& o : out) lines.push_back(ar::to_json(o).dump());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"J({"app":"Nope","error":"execution error: Can't get application \"Nope\". (-1728)","granted":false})J",
          R"({"app":"com.apple.finder","error":null,"granted":true})",
          R"({"app":"Mail","error":"automation:Mail","granted":false})",
          R"({"app":"Slow App","error":"osascript exceeded 2000ms timeout","granted":false})",
      }));
  auto calls = testsupport::fake_calls(osa);
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> scripts;
  for (const auto& c : calls) scripts.push_back(c.at(1));
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         R"(tell application "Nope" to activate)",
                         R"(tell application id "com.apple.finder" to activate)",
                         R"(tell application "Mail" to activate)",
                         R"(tell application "Slow App" to activate)",
                         R"(tell application id "ai.vornik.app" to activate)",
                     }));
}

TEST_F(Probes, QuotesStayInsideTheLiteral) {
  auto out = probe({R"(We"ird\App)"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].granted);
  EXPECT_EQ(testsupport::fake_calls(osa).at(0).at(1), R"(tell application "We\"ird\\App" to activate)");
}

TEST(ProbeSpawn, UnstartableRunnerIsTheReason) {
  testsupport::SimMac mac;
  mac.set(json{{"programs", {{"osascript", (mac.dir / "none").string()}}}});
  auto out = probe({"Finder"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].granted);
  EXPECT_EQ(out[0].error, "osascript failed to spawn: No such file or directory (os error 2)");
}

}  // namespace
