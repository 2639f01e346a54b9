// The bridge's workspace side against the simulated Mac: app lists, installed
// scan, display names, launching, activation, frontmost process, display geometry.
#include "screen_capture/apps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/sim_world.h"
#include "screen_capture/bridge.h"
#include "screen_capture/screen_capture.h"
#include "screen_capture/timings_guard.h"
#include "support/sim_mac.h"
#include "support/support.h"

using nlohmann::json;
using testsupport::make_bundle;
using testsupport::SimMac;

namespace {

json apps_json(int32_t include_installed) {
  char* s = mac_apps_json(include_installed);
  EXPECT_NE(s, nullptr);
  json j = s ? json::parse(s) : json();
  mac_free_str(s);
  return j;
}

std::string apps_text(int32_t include_installed) {
  char* s = mac_apps_json(include_installed);
  std::string t = s ? s : "";
  mac_free_str(s);
  return t;
}

}  // namespace

TEST(AppsJson, GoldenForAFixtureWithAndWithoutInstalled) {
  SimMac mac;
  auto root = mac.root();
  make_bundle(root / "Applications", "Notes.app",
              {{"CFBundleIdentifier", "com.example.notes"}, {"CFBundleName", "Notes"}});
  make_bundle(root / "Applications/Utilities", "Terminal.app",
              {{"CFBundleIdentifier", "com.apple.Terminal"}, {"CFBundleDisplayName", "Terminal"}});
  make_bundle(root / "System/Applications", "Calculator.app", {{"CFBundleIdentifier", "com.apple.calculator"}});
  // Same identifier as /Applications' copy: the first folder wins.
  make_bundle(mac.home() / "Applications", "Notes.app",
              {{"CFBundleIdentifier", "com.example.notes"}, {"CFBundleName", "My Notes"}});
  mac.set({{"frontmost", 501},
           {"apps",
            {{{"pid", 501},
              {"bundle_id", "com.example.notes"},
              {"name", "Notes"},
              {"bundle_path", (root / "Applications/Notes.app").string()}},
             {{"pid", 502},
              {"bundle_id", "com.apple.Terminal"},
              {"name", "Terminal"},
              {"hidden", true},
              {"bundle_path", (root / "Applications/Utilities/Terminal.app/").string()}},
             {{"pid", 503}, {"bundle_id", "com.example.helper"}, {"name", "Helper"}, {"policy", "accessory"}},
             {{"pid", 504}, {"name", "Bare"}},
             {{"pid", 505}, {"bundle_id", "com.example.agent"}, {"policy", "prohibited"}},
             {{"pid", 506}, {"bundle_id", "com.example.noname"}, {"bundle_path", "/opt/Tool.v2.app"}}}}});

  EXPECT_EQ(
      apps_text(0),
      R"({"installed":[],"running":[)"
      R"({"active":true,"bundle_id":"com.example.notes","file":"Notes","hidden":false,"name":"Notes","pid":501},)"
      R"({"active":false,"bundle_id":"com.apple.Terminal","file":"Terminal","hidden":true,"name":"Terminal","pid":502},)"
      R"({"active":false,"bundle_id":"","file":"","hidden":false,"name":"Bare","pid":504},)"
      R"({"active":false,"bundle_id":"com.example.noname","file":"Tool.v2","hidden":false,"name":"","pid":506}]})");
  json with = apps_json(1);
  EXPECT_EQ(with["running"], apps_json(0)["running"]);
  EXPECT_EQ(with["installed"], json::parse(R"([
    {"name":"Notes","file":"Notes","bundle_id":"com.example.notes"},
    {"name":"Terminal","file":"Terminal","bundle_id":"com.apple.Terminal"},
    {"name":"Calculator","file":"Calculator","bundle_id":"com.apple.calculator"}])"));
}

TEST(AppsJson, FreshMacHasNoApps) {
  unsetenv("VORNIK_SIM_MAC");
  platform::sim::reload();
  EXPECT_EQ(apps_text(0), R"({"installed":[],"running":[]})");
}

TEST(InstalledApps, ScanSkipsWhatIsNotABundleWithAnIdentifier) {
  SimMac mac;
  auto apps = mac.root() / "Applications";
  make_bundle(apps, "Good.app", {{"CFBundleIdentifier", "com.example.good"}});
  make_bundle(apps, "Shout.APP", {{"CFBundleIdentifier", "com.example.shout"}});  // suffix is case-sensitive
  make_bundle(apps, "NoId.app", {{"CFBundleName", "No Id"}});                     // no identifier
  make_bundle(apps, "Folder", {{"CFBundleIdentifier", "com.example.folder"}});    // not .app
  testsupport::write_file(apps / "File.app", "not a bundle");                     // not a directory
  std::filesystem::create_directories(apps / "Empty.app");                        // no Info.plist
  make_bundle(mac.root() / "System/Applications/Utilities", "Good.app",
              {{"CFBundleIdentifier", "com.example.good"}, {"CFBundleName", "Second"}});
  make_bundle(mac.home() / "Applications", "Mine.app", {{"CFBundleIdentifier", "com.example.mine"}});

  auto list = screen_capture::installed_apps();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].bundle_id, "com.example.good");
  EXPECT_EQ(list[0].name, "Good");
  EXPECT_EQ(list[0].url, (apps / "Good.app").string());
  EXPECT_EQ(list[1].bundle_id, "com.example.mine");
  EXPECT_EQ(list[1].file, "Mine");

  auto dirs = screen_capture::app_dirs();
  std::string r = mac.root().string();
  EXPECT_EQ(dirs,
            (std::vector<std::string>{r + "/Applications", r + "/Applications/Utilities", r + "/System/Applications",
                                      r + "/System/Applications/Utilities", mac.home().string() + "/Applications"}));
}

TEST(InstalledApps, DisplayNameFollowsTheLocalizationChain) {
  SimMac mac;
  auto apps = mac.root() / "Applications";
  struct Case {
    std::string file;
    std::map<std::string, std::string> info;
    std::map<std::string, std::map<std::string, std::string>> strings;
    std::string loctable;  // an XML plist, or empty
    json languages;
    std::string want;
  } cases[] = {
      {"Notes",
       {{"CFBundleDisplayName", "Notes"}},
       {{"de", {{"CFBundleDisplayName", "Notizen"}}}, {"en", {}}},
       "",
       {"de-DE", "en"},
       "Notizen"},
      {"Empty",
       {{"CFBundleDisplayName", "Notes"}},
       {{"de", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Notizbuch"}}}},
       "",
       {"de"},
       "Notizbuch"},
      {"InfoOnly",
       {{"CFBundleDisplayName", "Info Name"}, {"CFBundleName", "Short"}},
       {{"de", {{"Other", "x"}}}},
       "",
       {"de"},
       "Info Name"},
      {"InfoName", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Short"}}, {}, "", {"de"}, "Short"},
      {"Nothing", {}, {}, "", {"de"}, "Nothing"},
      {"English",
       {},
       {{"de", {{"CFBundleName", "Deutsch"}}}, {"en", {{"CFBundleName", "English"}}}},
       "",
       {"en-GB", "de"},
       "English"},
      {"Table",
       {},
       {{"de", {{"CFBundleName", "From strings"}}}},
       R"({"de": {"CFBundleDisplayName": "From table"}})",
       {"de"},
       "From table"},
      {"TableMiss",
       {},
       {{"de", {{"CFBundleName", "From strings"}}}},
       R"({"fr": {"CFBundleDisplayName": "Français"}})",
       {"de"},
       "From strings"},
  };
  for (auto& c : cases) {
    auto info = c.info;
    info["CFBundleIdentifier"] = "com.example." + c.file;
    auto app = make_bundle(apps, c.file + ".app", info, c.strings);
    if (!c.loctable.empty())
      testsupport::write_file(app / "Contents/Resources/InfoPlist.loctable",
                              testsupport::plist_xml(json::parse(c.loctable)));
    mac.set({{"languages", c.languages}});
    auto b = platform::bundle::open(app.string());
    ASSERT_TRUE(b);
    EXPECT_EQ(screen_capture::local_name(*b, c.file), c.want) << c.file;
  }
}

TEST(Launch, MatchesIdentifiersNamesAndFilesExactly) {
  SimMac mac;
  auto apps = mac.root() / "Applications";
  make_bundle(apps, "Notes.app", {{"CFBundleIdentifier", "com.example.notes"}, {"CFBundleName", "Notes"}},
              {{"de", {{"CFBundleDisplayName", "Notizen"}}}});
  make_bundle(apps, "Äpfel.app", {{"CFBundleIdentifier", "com.example.apfel"}, {"CFBundleName", "ÄPFEL"}});
  json world = {{"languages", {"de"}},
                {"frontmost", 100},
                {"apps", {{{"pid", 100}, {"bundle_id", "com.example.finder"}, {"name", "Finder"}}}},
                {"launch", {{"next_pid", 4000}, {"templates", {{"com.example.notes", {{"windows", {{{"id", 9}}}}}}}}}}};
  struct Case {
    std::string query;
    int32_t want;  // 0: a new pid
  } cases[] = {
      {"com.example.notes", 0}, {"NOTIZEN", 0}, {"notes", 0}, {"äpfel", 0}, {"Notiz", -1},
      {"com.example", -1},      {"Finder", -1}, {"", -1},
  };
  for (auto& c : cases) {
    mac.set(world);
    int32_t pid = mac_launch(c.query.c_str());
    if (c.want == -1) {
      EXPECT_EQ(pid, -1) << c.query;
      EXPECT_EQ(mac.current()["apps"].size(), 1u) << c.query;
      continue;
    }
    EXPECT_EQ(pid, 4000) << c.query;
    EXPECT_EQ(mac_front_pid(), 100) << "launching must not activate: " << c.query;
    auto running = apps_json(0)["running"];
    ASSERT_EQ(running.size(), 2u) << c.query;
    EXPECT_EQ(running[1]["pid"], 4000);
    EXPECT_EQ(running[1]["active"], false);
  }
  // The template's fields come with a launched app; launching it again gives the same pid.
  mac.set(world);
  ASSERT_EQ(mac_launch("com.example.notes"), 4000);
  EXPECT_EQ(mac.current()["apps"][1]["windows"][0]["id"], 9);
  EXPECT_EQ(mac_launch("Notes"), 4000);
  // The change is on disk for the next process.
  EXPECT_EQ(json::parse(testsupport::read_file(mac.file))["apps"].size(), 2u);
}

TEST(Launch, FailuresAndTimeLimit) {
  TimingsGuard guard;
  // Wide margins on both sides of the limit, so a busy machine cannot move a case across it.
  screen_capture::timings().launch = std::chrono::milliseconds(500);
  SimMac mac;
  make_bundle(mac.root() / "Applications", "Notes.app", {{"CFBundleIdentifier", "com.example.notes"}});
  struct Case {
    json fault;
    int32_t want;
  } cases[] = {
      {{{"error", "The application cannot be opened."}}, -2},
      {{{"no_app", true}}, -2},
      {{{"delay_ms", 40}}, 1000},
      {{{"delay_ms", 1500}}, -2},
  };
  for (auto& c : cases) {
    mac.set({{"faults", {{"launch", c.fault}}}});
    EXPECT_EQ(mac_launch("com.example.notes"), c.want) << c.fault;
  }
  // The late completion still ran in the world, but its pid was never reported.
  EXPECT_TRUE(testsupport::wait_until([&] { return mac.current()["apps"].size() >= 1; }));
  EXPECT_EQ(mac.current()["apps"].size(), 1u);
}

TEST(Activate, FrontPidAndActivation) {
  SimMac mac(json{{"frontmost", 7},
                  {"apps",
                   {{{"pid", 7}, {"name", "A"}},
                    {{"pid", 8}, {"name", "B"}, {"hidden", true}},
                    {{"pid", 9}, {"name", "C"}, {"activatable", false}}}}});
  EXPECT_EQ(mac_front_pid(), 7);
  EXPECT_EQ(mac_activate(42), 0);
  EXPECT_EQ(mac_activate(9), 0);
  EXPECT_EQ(mac_front_pid(), 7);
  EXPECT_EQ(mac_activate(8), 1);
  EXPECT_EQ(mac_front_pid(), 8);
  auto running = apps_json(0)["running"];
  EXPECT_EQ(running[1]["active"], true);
  EXPECT_EQ(running[1]["hidden"], false);
  EXPECT_EQ(running[0]["active"], false);

  mac.set({{"apps", {{{"pid", 7}}}}});
  EXPECT_EQ(mac_front_pid(), 0);
  mac.set({{"frontmost", 77}, {"apps", {{{"pid", 7}}}}});
  EXPECT_EQ(mac_front_pid(), 0);
}

TEST(DisplayInfo, MainDisplayGeometry) {
  struct Case {
    json displays;
    std::vector<double> want;
  } cases[] = {
      {json::parse(R"([{"id": 3, "frame": [-1920, 0, 1920, 1080]},
                       {"id": 1, "main": true, "frame": [0, 0, 1512, 982], "scale": 2}])"),
       {0, 0, 1512, 982, 3024, 1964}},
      {json::parse(R"([{"id": 5, "frame": [0, 0, 1920, 1080], "scale": 1}])"), {0, 0, 1920, 1080, 1920, 1080}},
      {json::array(), {0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    SimMac mac(json{{"displays", c.displays}});
    std::vector<double> out(6, -1);
    EXPECT_EQ(mac_display_info(out.data()), 0);
    EXPECT_EQ(out, c.want) << c.displays;
  }
  unsetenv("VORNIK_SIM_MAC");
  platform::sim::reload();
  std::vector<double> out(6, -1);
  EXPECT_EQ(mac_display_info(out.data()), 0);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 1440, 900, 2880, 1800}));
}

TEST(Buffers, FreeOfNullDoesNothing) {
  mac_free(nullptr);
  mac_free_str(nullptr);
}
