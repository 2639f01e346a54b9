// The low-level `mac:` tools through the dispatcher, in process, on the
// simulated Mac: a stand-in osascript, the accessibility stand-in, the event
// recorder and the capture bridge.
#include "tools/cua/dispatch/direct.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "screen_capture/jpeg_check.h"
#include "support/fake_programs.h"
#include "support/sim_mac.h"
#include "tools/tool_call.h"
#include "util/base64.h"

namespace {

namespace sim = platform::sim;
using nlohmann::json;

json send_window_tree() {
  return json::parse(R"({"children": [
    {"AXRole": "AXWindow", "AXTitle": "Notes", "children": [
      {"id": "send", "AXRole": "AXButton", "AXTitle": "Send", "actions": ["AXPress"],
       "effects": {"AXPress": [{"set": "body", "attr": "AXValue", "value": "sent"}]}},
      {"id": "body", "AXRole": "AXTextArea", "AXValue": "draft", "settable": ["AXValue"]}
    ]}
  ]})");
}

// Notes (501) and Safari (502) run; the lister knows a helper without a bundle id too.
constexpr const char* kListing =
    "com.apple.Notes\\tNotes\\t501\\nmissing value\\tHelper\\t77\\ncom.apple.Safari\\tSafari\\t502\\n";

class Direct : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  std::filesystem::path osa = mac.dir / "osascript";

  void SetUp() override {
    osascript(std::string("case \"$2\" in *'System Events'*) printf '") + kListing + "';; esac");
    mac.set(world(true, true));
  }

  json world(bool accessibility, bool screen_recording) {
    json apps = json::array();
    apps.push_back({{"pid", 501},
                    {"bundle_id", "com.apple.Notes"},
                    {"name", "Notes"},
                    {"bundle_path", "/Applications/Notes.app"},
                    {"windows", {{{"id", 11}, {"title", "Notes"}, {"frame", {100, 100, 400, 300}}}}},
                    {"ax", send_window_tree()}});
    apps.push_back({{"pid", 502}, {"bundle_id", "com.apple.Safari"}, {"name", "Safari"}});
    return json{{"permissions", {{"accessibility", accessibility}, {"screen_recording", screen_recording}}},
                {"apps", apps},
                {"programs", {{"osascript", osa.string()}}}};
  }
  void osascript(const std::string& body) { testsupport::write_fake_program(osa, body); }
  size_t lister_runs() {
    size_t n = 0;
    for (const auto& c : testsupport::fake_calls(osa))
      if (c.size() == 2 && c[1].find("System Events") != std::string::npos) ++n;
    return n;
  }

  // The call as the backend sees it: the result, or the error text.
  static std::pair<json, std::string> call(const std::string& tool, json args) {
    auto d = tooltest::dispatch(tool, std::move(args), "sandboxed", std::nullopt);
    auto* done = std::get_if<tools::Dispatched::Done>(&d.v);
    if (!done) return {nullptr, "needs grant"};
    if (done->ok) return {*done->result, ""};
    return {nullptr, *done->error};
  }
};

TEST_F(Direct, AppleScriptResultsAndFailures) {
  osascript(R"(case "$2" in
  fail) echo 'execution error: boom (-2700)' >&2; exit 1;;
  tcc) echo 'execution error: Not authorized to send Apple events to Finder. (-1743)' >&2; exit 1;;
  hang) sleep 5;;
  *) printf 'hello\n';;
esac)");
  auto [ok, no_error] = call("mac:applescript", {{"script", "say"}, {"_granted", json::array()}});
  ASSERT_EQ(no_error, "");
  EXPECT_EQ(ok["stdout"], "hello\n");
  EXPECT_EQ(ok["stderr"], "");
  EXPECT_EQ(ok["exit_code"], 0);
  EXPECT_TRUE(ok["duration_ms"].is_number_unsigned());
  EXPECT_EQ(ok.size(), 4u);

  // A failing script is a result.
  auto [failed, e1] = call("mac:applescript", {{"script", "fail"}});
  EXPECT_EQ(e1, "");
  EXPECT_EQ(failed["exit_code"], 1);
  EXPECT_EQ(failed["stderr"], "execution error: boom (-2700)\n");

  EXPECT_EQ(call("mac:applescript", {{"script", "tcc"}}).second, "missing_tcc:automation:Finder");
  EXPECT_EQ(call("mac:applescript", {{"script", "hang"}, {"timeout_ms", 0}}).second, "osascript exceeded 0ms timeout");
  EXPECT_EQ(call("mac:applescript", {{"script", "hang"}, {"timeout_ms", 100}}).second,
            "osascript exceeded 100ms timeout");
}

TEST_F(Direct, ListAndFocusApps) {
  auto [listed, e] = call("mac:list_apps", "ignored");
  ASSERT_EQ(e, "");
  EXPECT_EQ(
      listed.dump(),
      R"({"apps":[{"bundle_id":"com.apple.Notes","name":"Notes","pid":501},)"
      R"({"bundle_id":null,"name":"Helper","pid":77},{"bundle_id":"com.apple.Safari","name":"Safari","pid":502}]})");

  auto [focused, e2] = call("mac:focus_app", {{"target", "com.apple.Safari"}});
  ASSERT_EQ(e2, "");
  EXPECT_EQ(focused.dump(), R"({"ok":true})");
  EXPECT_EQ(testsupport::fake_calls(osa).back().at(1), R"(tell application id "com.apple.Safari" to activate)");

  osascript(R"(echo 'execution error: Not authorized to send Apple events to System Events. (-1743)' >&2; exit 1)");
  EXPECT_EQ(call("mac:list_apps", nullptr).second, "missing_tcc:automation:System Events");
  EXPECT_EQ(call("mac:focus_app", {{"target", "Safari"}}).second, "missing_tcc:automation:System Events");
  osascript(R"(echo "execution error: Can't get application \"Nope\"." >&2; exit 1)");
  EXPECT_EQ(call("mac:focus_app", {{"target", "Nope"}}).second,
            "osascript exited 1: execution error: Can't get application \"Nope\".\n");
  osascript(R"(printf 'garbage\n')");
  EXPECT_EQ(call("mac:list_apps", nullptr).second, "malformed osascript output: garbage");
}

TEST_F(Direct, AppsKeepsThreeKeysPerRow) {
  testsupport::make_bundle(mac.root() / "Applications", "Notes.app",
                           {{"CFBundleIdentifier", "com.apple.Notes"}, {"CFBundleName", "Notes"}});
  auto [apps, e] = call("mac:apps", nullptr);
  ASSERT_EQ(e, "");
  ASSERT_TRUE(apps["running"].is_array());
  ASSERT_EQ(apps["running"].size(), 2u);
  EXPECT_EQ(apps["running"][0].dump(), R"({"bundle_id":"com.apple.Notes","file":"Notes","name":"Notes"})");
  ASSERT_EQ(apps["installed"].size(), 1u);
  EXPECT_EQ(apps["installed"][0]["bundle_id"], "com.apple.Notes");
  EXPECT_EQ(apps["installed"][0].size(), 3u);

  // A Mac with nothing gives both lists, empty.
  std::filesystem::create_directories(mac.dir / "empty");
  mac.set(json{{"fs_root", (mac.dir / "empty").string()}});
  EXPECT_EQ(call("mac:apps", nullptr).first.dump(), R"({"installed":[],"running":[]})");
}

TEST_F(Direct, AxTreeClickAndSetByPidOrBundleId) {
  auto [tree, e] = call("mac:ax_tree", {{"target", 501}, {"depth", 2}});
  ASSERT_EQ(e, "");
  EXPECT_EQ(
      tree.dump(),
      R"({"children":[{"children":[{"children_count":0,"path":"/0/0","role":"AXButton","title":"Send"},)"
      R"({"children_count":0,"path":"/0/1","role":"AXTextArea"}],"children_count":2,"path":"/0",)"
      R"("role":"AXWindow","title":"Notes"}],"children_count":1,"path":"/","role":"AXApplication","title":"Notes"})");
  EXPECT_EQ(lister_runs(), 0u);

  // Values only when verbose; a text pid and "+" sign read as the pid.
  auto [verbose, e2] = call("mac:ax_tree", {{"target", "+501"}, {"depth", 6}, {"verbose", true}});
  ASSERT_EQ(e2, "");
  EXPECT_EQ(verbose["children"][0]["children"][1]["value"], "draft");
  EXPECT_EQ(lister_runs(), 0u);
  // Depth 0 is the root alone.
  EXPECT_EQ(call("mac:ax_tree", {{"target", "501"}, {"depth", 0}}).first.dump(),
            R"({"children_count":1,"path":"/","role":"AXApplication","title":"Notes"})");

  // By bundle id through the lister.
  EXPECT_EQ(call("mac:ax_click", {{"target", "com.apple.Notes"}, {"path", "/0/0"}}).first.dump(), R"({"ok":true})");
  EXPECT_EQ(lister_runs(), 1u);
  auto [after, e3] = call("mac:ax_tree", {{"target", 501}, {"depth", 2}, {"verbose", true}});
  EXPECT_EQ(after["children"][0]["children"][1]["value"], "sent");

  EXPECT_EQ(call("mac:ax_set_value", {{"target", 501}, {"path", "/0/1"}, {"value", "新的"}}).first.dump(),
            R"({"ok":true})");
  auto [set, e4] = call("mac:ax_tree", {{"target", 501}, {"depth", 2}, {"verbose", true}});
  EXPECT_EQ(set["children"][0]["children"][1]["value"], "新的");
}

// An AXChildren array may hold entries that are not elements: each still
// counts, in counts and in paths, and answers every message with an error.
TEST_F(Direct, EveryChildEntryCountsWhateverItsType) {
  json w = world(true, true);
  w["apps"].push_back({{"pid", 503}, {"name", "Mixed"}, {"ax", json::parse(R"({"children": [
    {"AXRole": "AXWindow", "AXChildren": [{"element": "a"}, "stray text", 7, {"other": "AXTextMarker"},
                                          {"element": "b"}],
     "children": [
       {"id": "a", "AXRole": "AXButton", "AXTitle": "A"},
       {"id": "b", "AXRole": "AXButton", "AXTitle": "B", "actions": ["AXPress"],
        "effects": {"AXPress": [{"set": "self", "attr": "AXValue", "value": "pressed"}]}}]}]})")}});
  mac.set(w);
  auto [tree, e] = call("mac:ax_tree", {{"target", 503}, {"depth", 2}, {"verbose", true}});
  ASSERT_EQ(e, "");
  auto& win = tree["children"][0];
  EXPECT_EQ(win["children_count"], 5) << win;
  ASSERT_EQ(win["children"].size(), 5u) << win;
  EXPECT_EQ(win["children"][1].dump(), R"({"children_count":0,"path":"/0/1","role":"?"})");
  EXPECT_EQ(win["children"][3].dump(), R"({"children_count":0,"path":"/0/3","role":"?"})");
  EXPECT_EQ(win["children"][4]["title"], "B");
  EXPECT_EQ(win["children"][4]["path"], "/0/4");

  // "/0/4" is B: the entries before it count.
  EXPECT_EQ(call("mac:ax_click", {{"target", 503}, {"path", "/0/4"}}).first.dump(), R"({"ok":true})");
  auto [after, e2] = call("mac:ax_tree", {{"target", 503}, {"depth", 2}, {"verbose", true}});
  EXPECT_EQ(after["children"][0]["children"][4]["value"], "pressed");
  // A child that is not an element takes no message.
  EXPECT_EQ(call("mac:ax_click", {{"target", 503}, {"path", "/0/2"}}).second,
            "AX error -25201 (kAXErrorIllegalArgument)");
  EXPECT_EQ(call("mac:ax_click", {{"target", 503}, {"path", "/0/5"}}).second,
            "invalid path '/0/5' — paths look like '/0/2/1'");
  EXPECT_EQ(platform::sim::live_ax_elements(), 0);
}

TEST_F(Direct, PostedInputGoesToTheRecorder) {
  sim::clear_posted_events();
  EXPECT_EQ(call("mac:click_xy", {{"x", 10.5}, {"y", 20}, {"button", "RIGHT"}, {"target_pid", 501}}).first.dump(),
            R"({"ok":true})");
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].pid, 501);
  EXPECT_EQ(posted[0].button, 1u);
  EXPECT_EQ(posted[0].x, 10.5);
  EXPECT_EQ(posted[0].y, 20);

  sim::clear_posted_events();
  EXPECT_EQ(call("mac:click_xy", {{"x", 1}, {"y", 2}}).first.dump(), R"({"ok":true})");
  posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[0].pid);
  EXPECT_EQ(posted[0].button, 0u);

  sim::clear_posted_events();
  EXPECT_EQ(call("mac:type_text", {{"text", "héllo"}}).first.dump(), R"({"chars":5,"ok":true})");
  posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 10u);
  EXPECT_EQ(posted[2].units, u"é");

  sim::clear_posted_events();
  EXPECT_EQ(call("mac:key", {{"keycode", 36}, {"modifiers", "cmd, Shift"}, {"target_pid", 502}}).first.dump(),
            R"({"ok":true})");
  posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].keycode, 36);
  EXPECT_EQ(posted[0].flags, 0x100000u | 0x20000u);
  EXPECT_EQ(posted[0].pid, 502);
}

TEST_F(Direct, ScreenshotOfTheDisplay) {
  auto [shot, e] = call("mac:screenshot", nullptr);
  ASSERT_EQ(e, "");
  EXPECT_EQ(shot["format"], "jpeg");
  EXPECT_EQ(shot["width"], 1440);
  EXPECT_EQ(shot["height"], 900);
  auto bytes = util::base64::decode(shot["image_b64"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(shot["bytes"], bytes->size());
  auto d = decode_jpeg(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1440);
  EXPECT_EQ(d->height, 900);

  auto [small, e2] =
      call("mac:screenshot", {{"display", 0}, {"max_width", 720}, {"quality", 0.3}, {"bundle_id", "com.apple.Notes"}});
  ASSERT_EQ(e2, "");
  EXPECT_EQ(small["width"], 720);
  EXPECT_EQ(small["height"], 450);
}

TEST_F(Direct, ErrorTexts) {
  struct Row {
    std::string tool;
    json args;
    std::string error;
  };
  std::vector<Row> rows = {
      {"mac:applescript", json::object(), "invalid_args: mac:applescript: missing field `script`"},
      {"mac:focus_app", {{"target", 5}}, "invalid_args: mac:focus_app: invalid type: integer `5`, expected a string"},
      {"mac:ax_tree",
       {{"target", 123}, {"depth", 7}},
       "invalid_args: depth=7 exceeds MAX_AX_DEPTH=6; walk subtrees individually instead"},
      {"mac:ax_tree",
       {{"target", "com.none"}, {"depth", 7}},
       "invalid_args: depth=7 exceeds MAX_AX_DEPTH=6; walk subtrees individually instead"},
      {"mac:ax_tree", {{"target", true}}, "invalid_args: target must be a pid (integer) or bundle id (string)"},
      {"mac:ax_tree", {{"target", nullptr}}, "invalid_args: target must be a pid (integer) or bundle id (string)"},
      {"mac:ax_tree", {{"target", 12.5}}, "invalid_args: target must be a pid (integer) or bundle id (string)"},
      {"mac:ax_tree",
       {{"target", json::array({501})}},
       "invalid_args: target must be a pid (integer) or bundle id (string)"},
      {"mac:ax_tree",
       {{"target", 18446744073709551615ULL}},
       "invalid_args: target must be a pid (integer) or bundle id (string)"},
      {"mac:ax_click",
       {{"target", "com.apple.Missing"}, {"path", "/0"}},
       "no running app with bundle id \"com.apple.Missing\""},
      {"mac:ax_click", {{"target", 501}, {"path", "/9"}}, "invalid path '/9' — paths look like '/0/2/1'"},
      {"mac:ax_click", {{"target", 501}}, "invalid_args: mac:ax_click: missing field `path`"},
      {"mac:ax_set_value",
       {{"target", 501}, {"path", "/0/0"}, {"value", "x"}},
       "AX error -25205 (kAXErrorAttributeUnsupported)"},
      {"mac:screenshot", {{"display", 5}}, "invalid display index"},
      {"mac:screenshot",
       {{"display", 5}, {"bundle_id", "com.apple.Notes"}},
       "no running app matched bundle_id on the chosen display"},
      {"mac:screenshot",
       {{"bundle_id", "com.apple.Missing"}},
       "no running app matched bundle_id on the chosen display"},
      {"mac:screenshot", {{"display", "0"}}, "invalid_args: mac:screenshot: invalid type: string \"0\", expected i32"},
      {"mac:click_xy",
       {{"x", 1}, {"y", 2}, {"button", "fourth"}},
       "invalid_args: unknown mouse button 'fourth' — use left/right/center"},
      {"mac:click_xy", {{"x", 1}}, "invalid_args: mac:click_xy: missing field `y`"},
      {"mac:key",
       {{"keycode", 36}, {"modifiers", "cmd,Hyper"}},
       "invalid_args: unknown modifier 'hyper' — use cmd/shift/opt/alt/ctrl/fn"},
      {"mac:key", {{"keycode", 70000}}, "invalid_args: mac:key: invalid value: integer `70000`, expected u16"},
      {"mac:type_text", json::array(),
       "invalid_args: mac:type_text: invalid length 0, expected struct TypeArgs with 2 elements"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.tool, r.args).second, r.error) << r.tool << " " << r.args.dump();
}

TEST_F(Direct, PermissionChecksComeAfterTheRecordAndBeforeNames) {
  mac.set(world(false, false));
  sim::clear_posted_events();
  struct Row {
    std::string tool;
    json args;
    std::string error;
  };
  std::vector<Row> rows = {
      {"mac:click_xy", {{"x", 1}, {"y", 2}, {"button", "fourth"}}, "missing_tcc:accessibility"},
      {"mac:click_xy", {{"x", 1}}, "invalid_args: mac:click_xy: missing field `y`"},
      {"mac:type_text", {{"text", "x"}}, "missing_tcc:accessibility"},
      {"mac:key", {{"keycode", 1}, {"modifiers", "bogus"}}, "missing_tcc:accessibility"},
      // The tree tools leave the check to the accessibility call, after the target.
      {"mac:ax_tree", {{"target", 501}}, "missing_tcc:accessibility"},
      {"mac:ax_click", {{"target", 501}, {"path", "/0"}}, "missing_tcc:accessibility"},
      {"mac:ax_set_value",
       {{"target", "com.none"}, {"path", "/0"}, {"value", "v"}},
       "no running app with bundle id \"com.none\""},
      {"mac:screenshot", nullptr, "missing_tcc:screen_recording"},
      {"mac:screenshot", {{"display", 99}}, "missing_tcc:screen_recording"},
      {"mac:screenshot",
       {{"display", -1.5}},
       "invalid_args: mac:screenshot: invalid type: floating point `-1.5`, expected i32"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.tool, r.args).second, r.error) << r.tool << " " << r.args.dump();
  EXPECT_TRUE(sim::posted_events().empty());
}

TEST_F(Direct, NoGateForTheLowLevelTools) {
  // Sandboxed, no grant, and a fresh Esc marker: nothing stops them.
  auto dir = mac.home() / "Library/Application Support/ai.vornik.agent";
  std::filesystem::create_directories(dir);
  testsupport::write_file(dir / "cua_stop", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count()));
  EXPECT_EQ(call("mac:type_text", {{"text", "ok"}}).second, "");
  EXPECT_EQ(call("mac:list_apps", nullptr).second, "");
}

TEST(ResolvePid, IntegersKeepTheirLow32Bits) {
  testsupport::SimMac mac;
  auto run = [](json target) {
    return boost::asio::co_spawn(runtime::io(), tools::cua::dispatch::resolve_pid(std::move(target)),
                                 boost::asio::use_future)
        .get();
  };
  EXPECT_EQ(run(123).value(), 123);
  EXPECT_EQ(run(-5).value(), -5);
  EXPECT_EQ(run(4294967297LL).value(), 1);
  EXPECT_EQ(run(9223372036854775807LL).value(), -1);
  EXPECT_EQ(run("-2147483648").value(), INT32_MIN);
  EXPECT_FALSE(run(9223372036854775808ULL));
}

TEST(MapAxErr, NotTrustedIsTheCode) {
  namespace ax = tools::cua::ax;
  auto text = [](ax::AxError e) {
    return std::get<tools::ToolError::Failed>(tools::cua::dispatch::map_ax_err(e).v).message;
  };
  EXPECT_EQ(text({ax::AxError::NotTrusted{}}), "missing_tcc:accessibility");
  EXPECT_EQ(text({ax::AxError::AppNull{7}}), "AXUIElementCreateApplication returned null for pid 7");
}

}  // namespace
