#include "tools/cua/state/state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "screen_capture/bridge.h"
#include "support/sim_mac.h"
#include "util/base64.h"

namespace {

namespace state = tools::cua::state;
namespace sim = platform::sim;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string message(const tools::ToolError& e) {
  if (auto* f = std::get_if<tools::ToolError::Failed>(&e.v)) return f->message;
  if (auto* r = std::get_if<tools::ToolError::Refused>(&e.v))
    return "refused " + std::string(tools::refusal_kind_name(r->kind)) + ": " + r->message;
  return "timeout";
}

template <class T>
std::string state_outcome(const std::expected<T, tools::ToolError>& r) {
  return r ? "ok" : message(r.error());
}

std::string blocked(std::string_view name) {
  return "blocked_app: 「" + std::string(name) +
         "」不能由 Tamo 操作（终端、密码、系统设置、Tamo 自己都不碰）；要用户自己来。";
}

std::string no_app(std::string_view query, std::string_view names) {
  return "no_app: 没找到「" + std::string(query) + "」这个 App。开着的有：" + std::string(names) +
         "。没开的用它在访达里的名字（如「备忘录」）或 bundle id。";
}

json app(int32_t pid, std::string name, std::string bundle, std::string path = "") {
  json a = {{"pid", pid}, {"name", name}, {"bundle_id", bundle}};
  if (!path.empty()) a["bundle_path"] = path;
  return a;
}

// Sets HOME for one test and puts it back.
struct HomeGuard {
  std::optional<std::string> old;
  explicit HomeGuard(const char* value) {
    if (const char* h = std::getenv("HOME")) old = h;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeGuard() {
    if (old) {
      setenv("HOME", old->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
};

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    state::timings() = state::Timings{};
    state::timings().window_wait = std::chrono::milliseconds(1500);
    state::timings().window_poll = std::chrono::milliseconds(50);
  }
  void TearDown() override {
    EXPECT_EQ(sim::live_ax_elements(), 0);
    EXPECT_EQ(sim::live_event_objects(), 0);
  }
};

TEST_F(State, StateFolderFollowsHome) {
  {
    HomeGuard h("/Users/ann");
    EXPECT_EQ(state::state_dir(), "/Users/ann/Library/Application Support/ai.vornik.agent");
  }
  {
    HomeGuard h(nullptr);
    EXPECT_EQ(state::state_dir(), "/tmp/Library/Application Support/ai.vornik.agent");
  }
  {
    HomeGuard h("");
    EXPECT_EQ(state::state_dir(), "Library/Application Support/ai.vornik.agent");
  }
}

TEST_F(State, EscMarkerTable) {
  testsupport::TempDir home;
  HomeGuard h(home.path.c_str());
  auto dir = state::state_dir();
  std::filesystem::create_directories(dir);
  std::string stopped = "stopped_by_user: 用户按了 Esc 让你停下。别再动他的 Mac，告诉他停在了哪一步、还差什么。";
  const uint64_t stamp = 1'700'000'000'000;
  EXPECT_EQ(state_outcome(state::check_stop_at(stamp)), "ok") << "no marker";
  struct Row {
    std::string text;
    uint64_t now;
    std::string want;
  };
  std::string s = std::to_string(stamp);
  std::vector<Row> rows = {
      {s, stamp + 119'999, stopped},
      {s, stamp + 120'000, "ok"},
      {s, stamp + 500'000, "ok"},
      {s, stamp, stopped},
      {s, stamp - 1, stopped},  // a stamp in the future counts as fresh
      {" \n+" + s + "\t\n", stamp + 1, stopped},
      {"\u3000" + s + "\u00a0", stamp + 1, stopped},
      {"+" + s, stamp + 120'000, "ok"},
      {"-" + s, stamp, "ok"},
      {"abc", stamp, "ok"},
      {s + "x", stamp, "ok"},
      {"", stamp, "ok"},
      {"+", stamp, "ok"},
      {"++" + s, stamp, "ok"},
      {"18446744073709551616", stamp, "ok"},
      {"1.5", stamp, "ok"},
      {"18446744073709551615", stamp, stopped},
  };
  for (const auto& r : rows) {
    testsupport::write_file(dir / "cua_stop", r.text);
    EXPECT_EQ(state_outcome(state::check_stop_at(r.now)), r.want) << r.text << " at " << r.now;
  }
  // The clock-reading form: a stamp of now is fresh.
  using namespace std::chrono;
  auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  testsupport::write_file(dir / "cua_stop", std::to_string(now));
  EXPECT_EQ(state_outcome(state::check_stop()), stopped);
  testsupport::write_file(dir / "cua_stop", std::to_string(now - 121'000));
  EXPECT_EQ(state_outcome(state::check_stop()), "ok");
  // A folder in the file's place opens, but every read fails: no stamp.
  std::filesystem::remove(dir / "cua_stop");
  std::filesystem::create_directory(dir / "cua_stop");
  EXPECT_EQ(state_outcome(state::check_stop()), "ok");
}

TEST_F(State, ActivityMarkerInTheStateFolder) {
  testsupport::TempDir home;
  HomeGuard h(home.path.c_str());
  using namespace std::chrono;
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  state::note_using("备忘录", "在看");  // creates the missing folder
  auto file = state::state_dir() / "cua_using.json";
  std::string text = testsupport::read_file(file);
  auto j = json::parse(text);
  EXPECT_EQ(text, R"({"app":"备忘录","at":)" + std::to_string(j["at"].get<uint64_t>()) + R"(,"what":"在看"})");
  EXPECT_GE(j["at"].get<int64_t>(), before);
  state::note_using("Safari", "点「登录」");
  EXPECT_EQ(json::parse(testsupport::read_file(file))["what"], "点「登录」");
  // Only the note is left in the folder: no temporary siblings.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(state::state_dir())) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  // The writer keeps extra keys (the remote session adds its own) in sorted order.
  ASSERT_TRUE(state::write_using(json{{"what", "远程"}, {"app", "x"}, {"at", 1}, {"remote", true}}));
  EXPECT_EQ(testsupport::read_file(file), R"({"app":"x","at":1,"remote":true,"what":"远程"})");
}

// Of the temporary notes in the shared folder, only those of writers that
// are gone are removed: a process that no longer exists, or this one's own id
// at start-up (an earlier process had it). Another live writer's note, names
// of any other pattern and the desktop app's files stay.
TEST_F(State, AbandonedTemporaryNotesAndOnlyThoseAreRemoved) {
  testsupport::TempDir dir;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto note = [](pid_t pid, std::string_view count) {
    return ".cua_using.json." + std::to_string(pid) + "." + std::string(count) + ".tmp";
  };
  const std::vector<std::string> removed = {note(gone, "0"), note(gone, "17"), note(::getpid(), "3")};
  const std::vector<std::string> kept = {note(::getppid(), "1"),
                                         "cua_using.json",
                                         "cua_stop",
                                         ".cua_using.json.tmp",
                                         ".cua_using.json." + std::to_string(gone) + ".tmp",
                                         ".cua_using.json." + std::to_string(gone) + ".x.tmp",
                                         ".cua_using.json.-" + std::to_string(gone) + ".0.tmp",
                                         note(gone, "0") + ".bak",
                                         "x" + note(gone, "0")};
  for (const auto& names : {removed, kept})
    for (const auto& name : names) testsupport::write_file(dir / name, "x");
  state::remove_abandoned_notes(dir.path);
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

TEST_F(State, UnwritableStateFolderIsIgnored) {
  testsupport::TempDir home;
  HomeGuard h(home.path.c_str());
  testsupport::write_file(home / "Library", "a file where the folder should be");
  state::note_using("Notes", "在看");
  EXPECT_FALSE(state::write_using(json{{"app", "Notes"}}));
  EXPECT_FALSE(std::filesystem::exists(state::state_dir()));
}

TEST_F(State, BlockedListTable) {
  for (auto id : state::blocked_bundle_ids()) {
    std::string upper(id), lower(id);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(state::is_blocked("", id)) << id;
    EXPECT_TRUE(state::is_blocked("", upper)) << upper;
    EXPECT_TRUE(state::is_blocked("", lower)) << lower;
    EXPECT_FALSE(state::is_blocked("", std::string(id) + " ")) << "exact only";
  }
  EXPECT_EQ(state::blocked_bundle_ids().size(), 17u);
  EXPECT_EQ(state::blocked_app_names().size(), 15u);
  struct Row {
    std::string name;
    bool blocked;
  };
  for (const auto& r : std::vector<Row>{{"Terminal", true},
                                        {"TERMINAL", true},
                                        {"终端", true},
                                        {"Tamo", true},
                                        {"tAMO", true},
                                        {"Vor Nik", true},
                                        {"iTerm", true},
                                        {"1Password", true},
                                        {"密码", true},
                                        {"系统设置", true},
                                        {"系统偏好设置", true},
                                        {"钥匙串访问", true},
                                        {"Keychain Access", true},
                                        {"SYSTEM SETTINGS", true},
                                        {"System Preferences", true},
                                        {"Passwords", true},
                                        {"WARP", true},
                                        {" terminal", false},
                                        {"Terminal.app", false},
                                        {"iTerm2", false},
                                        {"vornik", false},
                                        {"Notes", false},
                                        {"", false}})
    EXPECT_EQ(state::is_blocked(r.name, "com.example.ok"), r.blocked) << r.name;
  EXPECT_FALSE(state::is_blocked("Notes", "com.apple.Terminal.helper"));
  EXPECT_TRUE(state::is_blocked("Notes", "AI.VORNIK.APP"));
}

TEST_F(State, MatchTable) {
  struct Row {
    std::string query, name, file, bundle;
    bool match;
  };
  for (const auto& r : std::vector<Row>{{"notes", "Notes", "", "", true},
                                        {"  Notes\t", "Notes", "", "", true},
                                        {"com.apple.notes", "", "", "com.apple.Notes", true},
                                        {"备忘录", "", "备忘录", "", true},
                                        {"ÉCRAN", "écran", "", "", true},
                                        {"Note", "Notes", "", "", false},
                                        {"notes", " Notes", "", "", false},  // candidates are not trimmed
                                        {"", "", "", "", false},
                                        {"   ", "", "", "", false}})
    EXPECT_EQ(state::matches(r.query, r.name, r.file, r.bundle), r.match) << r.query << "/" << r.name;
}

class Resolve : public State {
 protected:
  testsupport::SimMac mac{base_world()};

  static json base_world() {
    json apps = json::array();
    apps.push_back(app(501, "Notes", "com.apple.Notes", "/System/Applications/备忘录.app"));
    apps.push_back(app(502, "Passwords", "com.example.pw"));
    apps.push_back(app(503, "Safari", "com.apple.Safari"));
    apps.push_back(app(504, "Google Chrome", "com.google.Chrome"));
    apps.push_back({{"pid", 505}, {"name", ""}});
    apps.push_back({{"pid", 506}, {"name", "Odd pid"}, {"bundle_id", "x.odd"}});
    apps.push_back({{"pid", 507}, {"name", "Helper"}, {"bundle_id", "x.helper"}, {"policy", "accessory"}});
    return json{{"apps", apps}, {"permissions", {{"accessibility", true}, {"screen_recording", true}}}};
  }
};

TEST_F(Resolve, RunningAppsTable) {
  struct Row {
    std::string query;
    std::string want;  // "pid name bundle" or an error text
  };
  auto hit = [](int pid, std::string name, std::string bundle) {
    return std::to_string(pid) + " " + name + " " + bundle;
  };
  std::string names = "Notes、Passwords、Safari、Google Chrome、Odd pid";
  std::vector<Row> rows = {
      {"Notes", hit(501, "Notes", "com.apple.Notes")},
      {"  notes  ", hit(501, "Notes", "com.apple.Notes")},
      {"COM.APPLE.SAFARI", hit(503, "Safari", "com.apple.Safari")},
      {"备忘录", hit(501, "Notes", "com.apple.Notes")},  // the bundle's file name
      {"chrome", hit(504, "Google Chrome", "com.google.Chrome")},
      {"OGLE C", hit(504, "Google Chrome", "com.google.Chrome")},
      {" goo", no_app(" goo", names)},      // the substring pass keeps the blanks
      {"Helper", no_app("Helper", names)},  // not a regular app: not listed
      {"Passw", blocked("Passwords")},      // found, then refused by its name
      {"terminal", blocked("terminal")},
      {" Terminal ", blocked(" Terminal ")},
      {"终端", blocked("终端")},
      {"TAMO", blocked("TAMO")},
      {"com.apple.TERMINAL", blocked("com.apple.TERMINAL")},
      {"", no_app("", names)},
      {"Pages", no_app("Pages", names)},
  };
  for (const auto& r : rows) {
    auto got = state::resolve_app(r.query);
    std::string text = got ? hit(got->pid, got->name, got->bundle_id) : message(got.error());
    EXPECT_EQ(text, r.want) << "[" << r.query << "]";
  }
}

TEST_F(Resolve, NoAppListsTheFirstThirtyNames) {
  json apps = json::array();
  std::string names;
  for (int i = 0; i < 33; ++i) {
    std::string n = "App" + std::to_string(100 + i);
    apps.push_back(app(600 + i, n, "x." + n));
    if (i < 30) names += (i ? "、" : "") + n;
    if (i == 3) apps.push_back({{"pid", 700}, {"bundle_id", "x.nameless"}});
  }
  mac.set(json{{"apps", apps}});
  EXPECT_EQ(state_outcome(state::resolve_app("无")), no_app("无", names));
}

TEST_F(Resolve, LaunchesAnInstalledAppAndWaitsForItsWindow) {
  testsupport::make_bundle(mac.root() / "Applications", "Calc.app",
                           {{"CFBundleIdentifier", "com.example.Calc"}, {"CFBundleName", "Calc"}});
  testsupport::make_bundle(mac.root() / "Applications", "Blank.app",
                           {{"CFBundleIdentifier", "com.example.Blank"}, {"CFBundleName", "Blank"}});
  testsupport::make_bundle(mac.root() / "Applications", "Console.app",
                           {{"CFBundleIdentifier", "com.apple.Terminal"}, {"CFBundleName", "Console"}});
  json world = base_world();
  world["launch"] = {{"next_pid", 2000},
                     {"templates",
                      {{"com.example.Calc",
                        {{"windows", {{{"id", 9}, {"title", "Calc"}, {"frame", {10, 10, 300, 200}}}}},
                         {"ax", {{"children", {{{"AXRole", "AXWindow"}, {"window", 9}, {"after_ms", 300}}}}}}}}}}};
  mac.set(world);
  // Installed apps match exactly only: part of a name finds nothing.
  EXPECT_EQ(state_outcome(state::resolve_app("Cal")),
            no_app("Cal", "Notes、Passwords、Safari、Google Chrome、Odd pid"));
  auto start = Clock::now();
  auto got = state::resolve_app("com.example.calc");
  auto waited = Clock::now() - start;
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_EQ(*got, (state::AppHit{"Calc", "com.example.Calc", 2000}));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(6)) << "returns once the window shows, not after the 6 s launch wait";
  // Now running: found again at once, without a second launch.
  EXPECT_EQ(state::resolve_app("Calc")->pid, 2000);

  // No window ever: returned after the wait.
  start = Clock::now();
  got = state::resolve_app("blank");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 2001);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));

  // A blocked bundle id is refused before launching.
  EXPECT_EQ(state_outcome(state::resolve_app("Console")), blocked("Console"));
}

TEST_F(Resolve, LaunchFailuresAndBadBundleIds) {
  testsupport::make_bundle(mac.root() / "Applications", "Calc.app",
                           {{"CFBundleIdentifier", "com.example.Calc"}, {"CFBundleName", "Calc"}});
  testsupport::make_bundle(mac.root() / "Applications", "Nul.app",
                           {{"CFBundleIdentifier", std::string("com.example\0nul", 15)}, {"CFBundleName", "Nul"}});
  json world = base_world();
  world["faults"] = {{"launch", {{"error", "The application could not be launched."}}}};
  mac.set(world);
  EXPECT_EQ(state_outcome(state::resolve_app("Calc")), "「Calc」打不开（-2）");
  EXPECT_EQ(state_outcome(state::resolve_app("Nul")), "refused InvalidArgs: bad bundle id");
  world["faults"] = {{"launch", {{"no_app", true}}}};
  mac.set(world);
  EXPECT_EQ(state_outcome(state::resolve_app("com.example.Calc")), "「Calc」打不开（-2）");
}

TEST_F(Resolve, FrontActivatesRaisesAndWaits) {
  sim::clear_ax_calls();
  auto start = Clock::now();
  state::front(503);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(mac.current()["frontmost"], 503);
  auto calls = sim::ax_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[1].op, "timeout");
  EXPECT_EQ(calls[1].element, "/");
  EXPECT_FLOAT_EQ(calls[1].timeout_s, 2.0f);
  EXPECT_EQ(calls[2].op, "set");
  EXPECT_EQ(calls[2].pid, 503);
  EXPECT_EQ(calls[2].element, "/");
  EXPECT_EQ(calls[2].name, "AXFrontmost");
  EXPECT_FLOAT_EQ(calls[2].timeout_s, 2.0f);
  EXPECT_EQ(calls[2].result, 0);

  // Without the permission: only the activation and the pause.
  json world = base_world();
  world["permissions"]["accessibility"] = false;
  mac.set(world);
  sim::clear_ax_calls();
  start = Clock::now();
  state::front(501);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(mac.current()["frontmost"], 501);
  EXPECT_TRUE(sim::ax_calls().empty());
}

class Shoot : public State {
 protected:
  testsupport::SimMac mac{world()};
  static json world() {
    json notes = app(501, "Notes", "com.apple.Notes");
    notes["windows"] = {{{"id", 1}, {"title", "Notes"}, {"frame", {100, 80, 720, 450}}}};
    json bare = app(502, "Bare", "x.bare");
    return json{{"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, 1440, 900}}, {"scale", 2.0}}}},
                {"apps", {notes, bare}},
                {"permissions", {{"accessibility", true}, {"screen_recording", true}}}};
  }
  void TearDown() override {
    screen_capture::timings() = screen_capture::Timings{};
    State::TearDown();
  }
};

TEST_F(Shoot, StatusTable) {
  state::AppHit notes{"Notes", "com.apple.Notes", 501};
  auto ok = state::shoot(notes, std::nullopt);
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ((*ok)["format"], "jpeg");
  EXPECT_EQ((*ok)["width"], 1440);  // 720 points at scale 2, within the 1440 edge
  EXPECT_EQ((*ok)["height"], 900);
  auto jpeg = util::base64::decode((*ok)["image_b64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  std::vector<std::string> keys;
  for (auto& [k, v] : ok->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "height", "image_b64", "width"}));

  struct Row {
    std::string name;
    json faults;
    int32_t pid;
    bool recording;
    std::string want;
  };
  std::vector<Row> rows = {
      {"not granted", json::object(), 501, false, "missing_tcc:screen_recording"},
      {"no window", json::object(), 502, true, "no_window: 这个 App 现在没有窗口在屏幕上（最小化了，或在别的桌面）"},
      {"capture fails", {{"capture", {{"error", "stopped"}}}}, 501, true, "missing_tcc:screen_recording"},
      {"encoding fails", {{"jpeg", {{"error", "no data"}}}}, 501, true, "截图失败（4）"},
      {"too slow",
       {{"capture", {{"delay_ms", 600}}}},
       501,
       true,
       "截图超时：这个窗口 8 秒没出图（可能卡住了），先看大纲"},
  };
  for (const auto& r : rows) {
    // Only the row that must time out gets the short limit; the others must not race it on a busy machine.
    screen_capture::timings().window_shot =
        r.name == "too slow" ? std::chrono::milliseconds(150) : screen_capture::Timings{}.window_shot;
    json w = world();
    w["faults"] = r.faults;
    w["permissions"]["screen_recording"] = r.recording;
    mac.set(w);
    EXPECT_EQ(state_outcome(state::shoot({"x", "", r.pid}, std::nullopt)), r.want) << r.name;
  }
}

TEST_F(Shoot, FrameGoesBesideTheElementsOfTheLastRead) {
  {
    auto app = tools::cua::ax::app_ref(501);
    ASSERT_TRUE(app);
    std::lock_guard lock(state::seen_elements().mu);
    state::seen_elements().by_pid[501].elements.push_back(std::move(*app));
  }
  auto ok = state::shoot({"Notes", "com.apple.Notes", 501}, tools::cua::ax::Rect{100, 80, 720, 450});
  ASSERT_TRUE(ok);
  {
    std::lock_guard lock(state::seen_elements().mu);
    auto& seen = state::seen_elements().by_pid.at(501);
    EXPECT_EQ(seen.elements.size(), 1u);
    ASSERT_TRUE(seen.shot);
    EXPECT_EQ(*seen.shot, (state::ShotFrame{100, 80, 720, 450, 1440, 900}));
    seen.elements.clear();
  }
  // A failed shot leaves the old frame.
  json w = world();
  w["permissions"]["screen_recording"] = false;
  mac.set(w);
  EXPECT_FALSE(state::shoot({"Notes", "", 501}, std::nullopt));
  std::lock_guard lock(state::seen_elements().mu);
  EXPECT_EQ(state::seen_elements().by_pid.at(501).shot->image_width, 1440);
}

TEST_F(Resolve, AppsJsonReadsTheBridgesLists) {
  auto j = state::apps_json(false);
  ASSERT_TRUE(j["running"].is_array());
  EXPECT_EQ(j["running"].size(), 6u);
  EXPECT_EQ(j["running"][0]["name"], "Notes");
  EXPECT_EQ(j["running"][0]["file"], "备忘录");
  EXPECT_EQ(j["installed"], json::array());
}

}  // namespace
