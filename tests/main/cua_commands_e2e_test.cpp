// The computer-use developer commands and the permission commands, run as the
// real binary against a simulated Mac with stand-in osascript and mdfind.
#include <gtest/gtest.h>

#include <fstream>

#include "screen_capture/jpeg_check.h"
#include "support/fake_programs.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/json.h"

using nlohmann::json;
using testsupport::run_agent;
using testsupport::RunResult;

namespace {

constexpr const char* kNotTrusted =
    "AXIsProcessTrusted=false — open System Settings → Privacy & Security → Accessibility and toggle vornik-agent on";

class CuaCommands : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  std::filesystem::path world_file = dir / "world.json";
  std::filesystem::path osa = dir / "osascript";
  std::filesystem::path mdfind = dir / "mdfind";
  std::filesystem::path events = dir / "events.jsonl";
  json world;

  void SetUp() override {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "root");
    world = {{"home", (dir / "home").string()},
             {"fs_root", (dir / "root").string()},
             {"permissions", {{"accessibility", true}, {"screen_recording", true}}},
             {"events", {{"log", events.string()}}},
             {"programs", {{"osascript", osa.string()}, {"mdfind", mdfind.string()}}},
             {"apps",
              {{{"pid", 501},
                {"bundle_id", "com.apple.Notes"},
                {"name", "Notes"},
                {"ax", json::parse(R"({"children": [{"AXRole": "AXWindow", "AXTitle": "备忘录", "children": [
                    {"AXRole": "AXButton", "AXTitle": "Send", "actions": ["AXPress"]},
                    {"AXRole": "AXTextArea", "AXValue": "draft", "settable": ["AXValue"]}]}]})")}}}}};
    // The lister knows Notes, a helper without a bundle id and an app with a long bundle id.
    testsupport::write_fake_program(osa, R"SH(case "$2" in
  *'System Events'*) printf 'com.apple.Notes\tNotes\t501\nmissing value\tHelper\t77\ncom.example.a-very-long-bundle-identifier-for-testing\tLong\t1234567\n';;
  *Nope*) echo "execution error: Can't get application \"Nope\". (-1728)" >&2; exit 1;;
  *Mail*) echo 'execution error: Not authorized to send Apple events to Mail. (-1743)' >&2; exit 1;;
  Quiet) ;;
  *) printf 'said\n'; printf 'note\n' >&2;;
esac)SH");
    testsupport::write_fake_program(mdfind,
                                    R"(case "$1" in *'"com.apple.Safari"') echo /Applications/Safari.app;; esac)");
  }

  RunResult agent(const std::vector<std::string>& args) {
    testsupport::write_file(world_file, world.dump());
    return run_agent(args, {{"VORNIK_SIM_MAC", world_file.string()}, {"HOME", (dir / "home").string()}});
  }
  std::vector<json> posted() {
    std::vector<json> out;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> osascripts() {
    std::vector<std::string> out;
    for (const auto& c : testsupport::fake_calls(osa)) out.push_back(c.at(1));
    return out;
  }
  json world_now() { return json::parse(testsupport::read_file(world_file)); }
};

struct Expect {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

void check(CuaCommands* t, const Expect& e) {
  auto r = t->agent(e.args);
  std::string what = e.args.front() + (e.args.size() > 1 ? " " + e.args[1] : "");
  EXPECT_EQ(r.exit_code, e.code) << what << "\n" << r.err;
  EXPECT_EQ(r.out, e.out) << what;
  EXPECT_EQ(r.err, e.err) << what;
}

TEST_F(CuaCommands, AppleScriptReports) {
  for (const auto& e : std::vector<Expect>{
           {{"test-applescript", "Quiet"}, 0, "exit=0 duration_ms=\n", ""},
           {{"test-applescript", "Nope"},
            1,
            "exit=1 duration_ms=\n--- stderr ---\nexecution error: Can't get application \"Nope\". (-1728)\n\n",
            ""},
           {{"test-applescript", "tell Mail"},
            1,
            "exit=1 duration_ms=\nmissing_tcc=automation:Mail\n--- stderr ---\nexecution error: Not authorized to "
            "send Apple events to Mail. (-1743)\n\n",
            ""},
           {{"test-applescript", "say hi"},
            0,
            "exit=0 duration_ms=\n--- stdout ---\nsaid\n\n--- stderr ---\nnote\n\n",
            ""},
       }) {
    auto r = agent(e.args);
    EXPECT_EQ(r.exit_code, e.code) << e.args[1];
    // The duration varies: drop its digits.
    std::string out = r.out;
    auto at = out.find("duration_ms=");
    ASSERT_NE(at, std::string::npos) << out;
    auto end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    out.erase(at + 12, end - at - 12);
    EXPECT_EQ(out, e.out) << e.args[1];
    EXPECT_EQ(r.err, e.err);
  }
  EXPECT_EQ(osascripts(), (std::vector<std::string>{"Quiet", "Nope", "tell Mail", "say hi"}));

  world["programs"]["osascript"] = (dir / "none").string();
  check(this, {{"test-applescript", "x"},
               1,
               "",
               "AppleScript failed: osascript failed to spawn: No such file or directory (os error 2)\n"});
}

TEST_F(CuaCommands, ListAndFocusApps) {
  check(this, {{"test-list-apps"},
               0,
               "✅ 3 apps\n"
               "  pid=501    com.apple.Notes                                  Notes\n"
               "  pid=77     (no bundle)                                      Helper\n"
               "  pid=1234567 com.example.a-very-long-bundle-identifier-for-testing Long\n",
               ""});
  check(this, {{"test-focus-app", "com.apple.Safari"}, 0, "✅ focused com.apple.Safari\n", ""});
  check(this, {{"test-focus-app", "Nope"},
               1,
               "",
               "focus_app failed: osascript exited 1: execution error: Can't get application \"Nope\". (-1728)\n\n"});
  check(this, {{"test-focus-app", "Mail"}, 1, "", "focus_app failed: missing TCC: automation:Mail\n"});
  auto scripts = osascripts();
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[1], R"(tell application id "com.apple.Safari" to activate)");
  EXPECT_EQ(scripts[2], R"(tell application "Nope" to activate)");

  testsupport::write_fake_program(osa, "printf 'no tabs\\n'");
  check(this, {{"test-list-apps"}, 1, "", "list_apps failed: malformed osascript output: no tabs\n"});
}

TEST_F(CuaCommands, ClickTypeAndKey) {
  check(this, {{"test-click", "100", "200.5", "--button", "MIDDLE", "--target-pid", "501"},
               0,
               "✅ clicked (100, 200.5) MIDDLE\n",
               ""});
  check(this, {{"test-click", "1e3", "-0.25"}, 0, "✅ clicked (1000, -0.25) left\n", ""});
  check(this,
        {{"test-click", "1", "2", "--button", "back"}, 2, "", "unknown mouse button 'back' — use left/right/center\n"});
  check(this, {{"test-type", "héllo", "--target-pid", "501"}, 0, "✅ typed 5 chars\n", ""});
  check(this, {{"test-key", "0x24", "--mods", "cmd,shift"}, 0, "✅ key 0x24 mods=cmd,shift\n", ""});
  check(this, {{"test-key", "5"}, 0, "✅ key 0x05 mods=\n", ""});
  check(this, {{"test-key", "0XfF"}, 0, "✅ key 0xff mods=\n", ""});
  check(this, {{"test-key", "0x"}, 2, "", "bad hex keycode: 0x\n"});
  check(this, {{"test-key", "0xfg"}, 2, "", "bad hex keycode: 0xfg\n"});
  check(this, {{"test-key", "0x10000"}, 2, "", "bad hex keycode: 0x10000\n"});
  check(this, {{"test-key", "70000"}, 2, "", "bad keycode: 70000\n"});
  check(this, {{"test-key", "-1"}, 2, "", "bad keycode: -1\n"});
  check(
      this,
      {{"test-key", "36", "--mods", "cmd,Hyper"}, 2, "", "unknown modifier 'hyper' — use cmd/shift/opt/alt/ctrl/fn\n"});

  auto ev = posted();
  // click (2) + click (2) + typed 5 characters (10) + three keys (6).
  ASSERT_EQ(ev.size(), 20u);
  EXPECT_EQ(ev[0]["type"], "otherMouseDown");
  EXPECT_EQ(ev[0]["to"], 501);
  EXPECT_EQ(ev[0]["x"], 100.0);
  EXPECT_EQ(ev[0]["y"], 200.5);
  EXPECT_EQ(ev[2]["type"], "leftMouseDown");
  EXPECT_EQ(ev[2]["to"], "hid");
  EXPECT_EQ(ev[6]["text"], "é");
  EXPECT_EQ(ev[14]["key"], 36);
  EXPECT_EQ(ev[14]["flags"], 0x100000 | 0x20000);
  EXPECT_EQ(ev[16]["key"], 5);
  EXPECT_EQ(ev[18]["key"], 255);
}

TEST_F(CuaCommands, AccessibilityTreeCommands) {
  auto tree = agent({"test-ax-tree", "501", "--depth", "2"});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_EQ(tree.out, R"({
  "path": "/",
  "role": "AXApplication",
  "title": "Notes",
  "children_count": 1,
  "children": [
    {
      "path": "/0",
      "role": "AXWindow",
      "title": "备忘录",
      "children_count": 2,
      "children": [
        {
          "path": "/0/0",
          "role": "AXButton",
          "title": "Send",
          "children_count": 0
        },
        {
          "path": "/0/1",
          "role": "AXTextArea",
          "value": "draft",
          "children_count": 0
        }
      ]
    }
  ]
}
)");
  EXPECT_TRUE(osascripts().empty()) << "a pid needs no app list";

  check(this, {{"test-ax-click", "com.apple.Notes", "/0/0"}, 0, "✅ AXPress on com.apple.Notes /0/0\n", ""});
  check(this, {{"test-ax-set", "+501", "/0/1", "新"}, 0, "✅ AXValue set on +501 /0/1\n", ""});
  EXPECT_EQ(osascripts().size(), 1u);
  check(this, {{"test-ax-tree", "com.apple.Missing"}, 1, "", "no running app found for bundle 'com.apple.Missing'\n"});
  // Names are not matched.
  check(this, {{"test-ax-tree", "Notes"}, 1, "", "no running app found for bundle 'Notes'\n"});
  check(this,
        {{"test-ax-click", "501", "/7"}, 1, "", "ax_click failed: invalid path '/7' — paths look like '/0/2/1'\n"});
  check(
      this,
      {{"test-ax-set", "501", "/0/0", "x"}, 1, "", "ax_set failed: AX error -25205 (kAXErrorAttributeUnsupported)\n"});

  world["permissions"]["accessibility"] = false;
  check(this, {{"test-ax-tree", "501"}, 1, "", std::string("ax_tree failed: ") + kNotTrusted + "\n"});

  testsupport::write_fake_program(
      osa, "echo 'execution error: Not authorized to send Apple events to System Events. (-1743)' >&2; exit 1");
  check(this, {{"test-ax-click", "com.apple.Notes", "/0"},
               1,
               "",
               "list_apps failed while resolving 'com.apple.Notes': missing TCC: automation:System Events\n"});
}

TEST_F(CuaCommands, Screenshot) {
  auto out = dir / "shot.jpg";
  testsupport::write_file(out, "old contents");
  auto r = agent({"test-screenshot", out.string(), "--max-width", "720", "--quality", "0.9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string jpeg = testsupport::read_file(out);
  EXPECT_EQ(r.out,
            "✅ Screenshot 720x450 (" + std::to_string(jpeg.size()) + " bytes JPEG) written to " + out.string() + "\n");
  EXPECT_EQ(r.err, "");
  auto d = decode_jpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 720);
  EXPECT_EQ(d->height, 450);
  EXPECT_TRUE(near_color(d->at(700, 20), 0x1e2a38));  // the default desktop

  check(this,
        {{"test-screenshot", out.string(), "--display", "3"}, 1, "", "Screenshot failed: invalid display index\n"});
  check(this, {{"test-screenshot", (dir / "missing" / "x.jpg").string()},
               1,
               "",
               "Write failed: No such file or directory (os error 2)\n"});

  // Not granted: the prompt, then either a grant or the denial.
  const std::string asking =
      "vornik-agent: Screen Recording not granted yet. Triggering system prompt — click Allow…\n";
  world["permissions"]["screen_recording"] = false;
  check(this, {{"test-screenshot", out.string()},
               1,
               "",
               asking + "vornik-agent: Screen Recording was denied. Open System Settings → Privacy & Security → Screen "
                        "Recording, toggle vornik-agent on, and re-run.\n"});
  world["requests"] = {{"screen_recording", "grant"}};
  r = agent({"test-screenshot", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, asking);
  EXPECT_TRUE(r.out.starts_with("✅ Screenshot 1440x900 ("));
}

TEST_F(CuaCommands, TestToolRunsTheDirectTools) {
  auto shot = dir / "tool.jpg";
  auto r = agent({"test-tool", "mac:screenshot", "null", "--shot-out", shot.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(shot));
  // The bytes are under "image_b64" of the result itself, not of a "screenshot" member: printed as they are.
  auto line = json::parse(r.out);
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["result"]["width"], 1440);
  auto bytes = util::base64::decode(line["result"]["image_b64"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(line["result"]["bytes"], bytes->size());
  r = agent({"test-tool", "mac:ax_tree", R"({"target": 501, "depth": 9})"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.out,
      R"({"error":"invalid_args: depth=9 exceeds MAX_AX_DEPTH=6; walk subtrees individually instead","ok":false,"result":null})"
      "\n");
  r = agent({"test-tool", "mac:type_text", R"({"text": "日本"})"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"error":null,"ok":true,"result":{"chars":2,"ok":true}})"
                   "\n");
}

TEST_F(CuaCommands, PermissionStatusAndRequests) {
  check(this, {{"tcc-status"}, 0, "{\"accessibility\":true,\"screen_recording\":true}\n", ""});
  world["permissions"] = json::object();
  check(this, {{"tcc-status"}, 0, "{\"accessibility\":false,\"screen_recording\":false}\n", ""});

  check(this, {{"tcc-request", "screen_recording"}, 0, "{\"category\":\"screen_recording\",\"granted\":false}\n", ""});
  world["requests"] = {{"screen_recording", "grant"}, {"accessibility", "grant"}};
  check(this, {{"tcc-request", "screen_recording"}, 0, "{\"category\":\"screen_recording\",\"granted\":true}\n", ""});
  // The trust check with the prompt answers the state before the user's choice.
  check(this, {{"tcc-request", "accessibility"}, 0, "{\"category\":\"accessibility\",\"granted\":false}\n", ""});
  EXPECT_EQ(world_now()["permissions"]["accessibility"], true);

  check(this, {{"tcc-request", "Accessibility"},
               2,
               "",
               "tcc-request: unsupported category 'Accessibility'. Supported: 'accessibility', 'screen_recording', "
               "'automation'.\n"});
  const std::string usage =
      "tcc-request automation: --apps required (comma-separated app names or bundle ids). macOS doesn't expose a "
      "global pre-grant API for Automation, so we batch per-app prompts.\n";
  check(this, {{"tcc-request", "automation"}, 2, "", usage});
  check(this, {{"tcc-request", "automation", "--apps", " , ,, "}, 2, "", usage});
  EXPECT_TRUE(osascripts().empty());

  check(this, {{"tcc-request", "automation", "--apps", "Nope, com.apple.Safari ,Mail,Google Chrome"},
               0,
               R"({"category":"automation","results":[)"
               R"J({"app":"Nope","error":"execution error: Can't get application \"Nope\". (-1728)","granted":false},)J"
               R"({"app":"com.apple.Safari","error":null,"granted":true},)"
               R"({"app":"Mail","error":"automation:Mail","granted":false},)"
               R"({"app":"Google Chrome","error":null,"granted":true}]})"
               "\n",
               ""});
  EXPECT_EQ(osascripts(), (std::vector<std::string>{
                              R"(tell application "Nope" to activate)",
                              R"(tell application id "com.apple.Safari" to activate)",
                              R"(tell application "Mail" to activate)",
                              R"(tell application "Google Chrome" to activate)",
                              R"(tell application id "ai.vornik.app" to activate)",
                          }));
}

TEST_F(CuaCommands, InstalledCandidates) {
  auto r = agent({"list-installed-apps"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto apps = json::parse(r.out)["apps"];
  ASSERT_EQ(apps.size(), 32u);
  EXPECT_EQ(apps[0].dump(),
            R"({"bundle_id":"com.apple.systemevents","category":"system","installed":true,"name":"System Events"})");
  std::vector<std::string> installed;
  for (const auto& a : apps)
    if (a["installed"] == true) installed.push_back(a["name"]);
  EXPECT_EQ(installed, (std::vector<std::string>{"System Events", "Finder", "Safari"}));
  EXPECT_EQ(testsupport::fake_calls(mdfind).size(), 30u);
}

}  // namespace

// The exit codes mean "printed": a report line that cannot be written, to a
// closed standard output or a full disk, makes the command fail.
TEST_F(CuaCommands, UnwritableReportsFail) {
  testsupport::write_file(world_file, world.dump());
  const std::string shot = (dir / "shot.jpg").string();
  const std::vector<std::vector<std::string>> commands = {
      {"tcc-status"},
      {"tcc-request", "screen_recording"},
      {"tcc-request", "accessibility"},
      {"tcc-request", "automation", "--apps", "com.apple.Safari"},
      {"list-installed-apps"},
      {"test-screenshot", shot},
      {"test-applescript", "x"},
      {"test-list-apps"},
      {"test-focus-app", "com.apple.Safari"},
      {"test-click", "1", "2"},
      {"test-type", "hi"},
      {"test-key", "36"},
      {"test-ax-tree", "501"},
      {"test-ax-click", "501", "/0/0"},
      {"test-ax-set", "501", "/0/1", "v"},
      {"test-tool", "mac:list_apps", "{}"},
      {"test-tool", "shell_exec", R"({"command": "true"})"},
  };
  const std::map<std::string, std::optional<std::string>> env = {{"VORNIK_SIM_MAC", world_file.string()},
                                                                 {"HOME", (dir / "home").string()}};
  for (const auto& args : commands) {
    std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
    auto fine = testsupport::run_agent(args, env);
    EXPECT_EQ(fine.exit_code, 0) << what << "\n" << fine.err;
    EXPECT_FALSE(fine.out.empty()) << what;
    for (std::string redirect : {">&-", ">/dev/full"}) {
      std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" " + redirect, testsupport::agent_bin()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testsupport::run_program(argv, env);
      EXPECT_EQ(r.exit_code, 1) << what << " " << redirect << "\n" << r.err;
    }
  }
}
