#include "tools/cua/ax.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "support/sim_mac.h"
#include "tools/cua/cgevent.h"

namespace {

namespace ax = tools::cua::ax;
namespace sim = platform::sim;
using nlohmann::json;

json notes_tree() {
  return json::parse(R"({
    "AXTitle": "备忘录",
    "children": [
      {"AXRole": "AXMenuBar", "children": [
        {"AXRole": "AXMenuBarItem", "AXTitle": "Apple"},
        {"id": "file", "AXRole": "AXMenuBarItem", "AXTitle": "文件", "AXSelected": false, "actions": ["AXPress"],
         "effects": {"AXPress": [{"open_menu": "self"}]}}
      ]},
      {"id": "win", "AXRole": "AXWindow", "AXTitle": "备忘录", "frame": [100, 50, 800, 600],
       "AXURL": {"url": "file:///Users/me/Notes/todo.txt"}, "AXDocument": {"other": "CFDate"},
       "actions": ["AXRaise", 7, "AXPress"], "children": [
        {"id": "close", "AXRole": "AXButton", "AXDescription": "Close", "actions": ["AXPress"],
         "effects": {"AXPress": [{"remove": "field"}, {"busy_ms": 600, "in": "win"},
                                 {"set": "title", "attr": "AXValue", "value": "已关闭"}]}},
        {"id": "field", "AXRole": "AXTextField", "AXValue": "你好，", "AXFocused": true,
         "settable": ["AXValue", "AXFocused"], "frame": [110, 60, 200, 24]},
        {"AXRole": "AXGroup", "AXLabel": "控件", "children": [
          {"AXRole": "AXSlider", "AXValue": 0.25},
          {"AXRole": "AXCheckBox", "AXTitle": "", "AXValue": true},
          {"id": "title", "AXRole": "AXStaticText", "AXValue": "   "},
          {"AXRole": "AXButton", "errors": {"AXRole": -25212, "AXPress": -25211}, "actions": ["AXPress"]},
          {"id": "slow", "AXRole": "AXButton", "AXTitle": "Slow", "delay_ms": 120, "actions": ["AXPress"]}
        ]}
      ]}
    ]
  })");
}

json world(bool trusted = true) {
  json apps = json::array();
  apps.push_back({{"pid", 501}, {"bundle_id", "com.apple.Notes"}, {"name", "Notes"}, {"ax", notes_tree()}});
  apps.push_back({{"pid", 666}, {"name", "Ghost"}, {"ax", nullptr}});
  // No tree stated: the workspace's windows are the app's children.
  apps.push_back(
      {{"pid", 777}, {"name", "Late"}, {"windows", json::parse(R"([{"id": 5, "title": "Doc", "frame": [1, 2, 3, 4]},
                                             {"id": 6, "title": "Min", "frame": [0, 0, 9, 9], "on_screen": false}])")}});
  return json{{"permissions", {{"accessibility", trusted}}}, {"ax", {{"messaging_timeout_s", 0.05}}}, {"apps", apps}};
}

class Ax : public ::testing::Test {
 protected:
  testsupport::SimMac mac{world()};
  void TearDown() override { EXPECT_EQ(sim::live_ax_elements(), 0); }
};

std::string dump(uint32_t depth, bool omit, int32_t pid = 501) {
  auto t = ax::dump_tree(pid, depth, omit);
  return t ? ax::to_json(*t).dump() : "error: " + t.error().text();
}

TEST_F(Ax, DumpDepthZeroIsTheRootAlone) {
  EXPECT_EQ(dump(0, true), R"({"path":"/","role":"AXApplication","title":"备忘录","children_count":2})");
  // As a tool result the keys come out sorted.
  auto tree = ax::dump_tree(501, 1, false);
  ASSERT_TRUE(tree);
  EXPECT_EQ(ax::to_value(*tree).dump().substr(0, 60),
            R"({"children":[{"children_count":2,"path":"/0","role":"AXMenuB)");
}

TEST_F(Ax, DumpTreeToAxNodes) {
  EXPECT_EQ(dump(2, false), R"({"path":"/","role":"AXApplication","title":"备忘录","children_count":2,"children":[)"
                            R"({"path":"/0","role":"AXMenuBar","children_count":2,"children":[)"
                            R"({"path":"/0/0","role":"AXMenuBarItem","title":"Apple","children_count":0},)"
                            R"({"path":"/0/1","role":"AXMenuBarItem","title":"文件","children_count":0}]},)"
                            R"({"path":"/1","role":"AXWindow","title":"备忘录","children_count":3,"children":[)"
                            R"({"path":"/1/0","role":"AXButton","title":"Close","children_count":0},)"
                            R"({"path":"/1/1","role":"AXTextField","value":"你好，","children_count":0},)"
                            R"({"path":"/1/2","role":"AXGroup","title":"控件","children_count":5}]}]})");
  std::string deep = dump(6, false);
  // Only string values are dumped; an error on AXRole gives "?"; an empty title is present.
  EXPECT_NE(deep.find(R"({"path":"/1/2/1","role":"AXCheckBox","title":"","children_count":0})"), std::string::npos);
  EXPECT_NE(deep.find(R"({"path":"/1/2/0","role":"AXSlider","children_count":0})"), std::string::npos);
  EXPECT_NE(deep.find(R"({"path":"/1/2/2","role":"AXStaticText","value":"   ","children_count":0})"),
            std::string::npos);
  EXPECT_NE(deep.find(R"({"path":"/1/2/3","role":"?","children_count":0})"), std::string::npos);
  EXPECT_EQ(dump(6, true).find("\"value\""), std::string::npos);
}

TEST_F(Ax, NavigateByPaths) {
  auto app = ax::app_ref(501);
  ASSERT_TRUE(app);
  struct Row {
    std::string path;
    std::string role_or_error;
  };
  auto bad_for = [&](std::string p) { return "invalid path '" + p + "' — paths look like '/0/2/1'"; };
  std::vector<Row> rows = {
      {"/", "AXApplication"},        {"", "AXApplication"},
      {"//", "AXApplication"},       {"/1", "AXWindow"},
      {"/1/2/1", "AXCheckBox"},      {"/1//2/1/", "AXCheckBox"},
      {"/+1/+0", "AXButton"},        {"1/1", "AXTextField"},
      {"/0/99", bad_for("/0/99")},   {"/a", bad_for("/a")},
      {"/-1", bad_for("/-1")},       {"/+", bad_for("/+")},
      {"/1 ", bad_for("/1 ")},       {"/18446744073709551616", bad_for("/18446744073709551616")},
      {"/1/0/0", bad_for("/1/0/0")},
  };
  for (const auto& r : rows) {
    auto el = ax::navigate(*app, r.path);
    std::string got = el ? ax::get_string_attr(*el, "AXRole").value_or("?") : el.error().text();
    EXPECT_EQ(got, r.role_or_error) << r.path;
  }
}

TEST_F(Ax, PressAndSetByPath) {
  // Pressing the menu opens it; setting a value persists.
  ASSERT_TRUE(ax::click_path(501, "/0/1"));
  auto app = ax::app_ref(501);
  auto file = ax::navigate(*app, "/0/1");
  EXPECT_EQ(ax::get_bool_attr(*file, "AXSelected"), true);

  ASSERT_TRUE(ax::set_value_path(501, "/1/1", "世界！"));
  EXPECT_NE(dump(2, false).find(R"("value":"世界！")"), std::string::npos);

  // The application element itself has no AXPress; a checkbox value is not settable.
  EXPECT_EQ(ax::click_path(501, "/").error().text(), "AX error -25206 (unknown)");
  EXPECT_EQ(ax::set_value_path(501, "/1/2/1", "0").error().text(), "AX error -25205 (kAXErrorAttributeUnsupported)");
  EXPECT_EQ(ax::click_path(501, "/1/2/3").error().text(), "AX error -25211 (kAXErrorAPIDisabled (TCC?))");
  EXPECT_EQ(ax::click_path(501, "/9").error().text(), "invalid path '/9' — paths look like '/0/2/1'");
  EXPECT_EQ(ax::set_value_path(501, "/x", "v").error().text(), "invalid path '/x' — paths look like '/0/2/1'");
}

TEST_F(Ax, NotTrustedAndNoApplication) {
  mac.set(world(false));
  std::string text =
      "AXIsProcessTrusted=false — open System Settings → Privacy & Security → Accessibility and toggle vornik-agent on";
  EXPECT_EQ(ax::dump_tree(501, 1, true).error().text(), text);
  EXPECT_EQ(ax::click_path(501, "/").error().text(), text);
  EXPECT_EQ(ax::set_value_path(501, "/1/1", "x").error().text(), text);
  EXPECT_EQ(ax::app_ref(501).error().text(), text);
  EXPECT_TRUE(std::holds_alternative<ax::AxError::NotTrusted>(ax::app_ref(501).error().v));

  mac.set(world(true));
  EXPECT_EQ(ax::dump_tree(666, 1, true).error().text(), "AXUIElementCreateApplication returned null for pid 666");
  EXPECT_EQ(ax::click_path(666, "/").error().text(), "AXUIElementCreateApplication returned null for pid 666");
  EXPECT_EQ(ax::app_ref(666).error().text(), "AXUIElementCreateApplication returned null for pid 666");
  // A process the world has no tree for answers nothing.
  EXPECT_EQ(dump(3, false, 4242), R"({"path":"/","role":"?","children_count":0})");
  // An app entry without a tree: its windows, with the workspace's titles and frames.
  EXPECT_EQ(dump(1, false, 777), R"({"path":"/","role":"AXApplication","title":"Late","children_count":2,"children":[)"
                                 R"({"path":"/0","role":"AXWindow","title":"Doc","children_count":0},)"
                                 R"({"path":"/1","role":"AXWindow","title":"Min","children_count":0}]})");
  auto late = ax::app_ref(777);
  auto wins = ax::elems_attr(*late, "AXWindows");
  ASSERT_EQ(wins.size(), 2u);
  EXPECT_EQ(ax::frame(wins[0]), (ax::Rect{1, 2, 3, 4}));
  EXPECT_EQ(ax::get_bool_attr(wins[1], "AXMinimized"), true);
}

TEST_F(Ax, RemovedElementsTurnInvalid) {
  auto app = ax::app_ref(501);
  auto field = ax::navigate(*app, "/1/1");
  ASSERT_TRUE(field);
  ASSERT_TRUE(ax::click_path(501, "/1/0"));  // Close removes the field and shows a spinner
  EXPECT_EQ(ax::set_str(*field, "AXValue", "x").error().text(), "AX error -25202 (kAXErrorInvalidUIElement)");
  EXPECT_FALSE(ax::value_text(*field));
  std::string after = dump(2, false);
  EXPECT_EQ(after.find("AXTextField"), std::string::npos);
  EXPECT_NE(after.find("AXBusyIndicator"), std::string::npos);
  // The spinner goes away on its own a little later.
  EXPECT_TRUE(testsupport::wait_until([&] { return dump(2, false).find("AXBusyIndicator") == std::string::npos; }));
  auto title = ax::navigate(*app, "/1/1/2");
  ASSERT_TRUE(title);
  EXPECT_EQ(ax::value_text(*title), "已关闭");
}

TEST_F(Ax, DelaysAreBoundedByTheMessagingTimeout) {
  // The world's default (50 ms) cuts the slow button off; the 2 s of app_ref
  // applies to the application element only.
  EXPECT_EQ(ax::click_path(501, "/1/2/4").error().text(), "AX error -25204 (unknown)");
  auto app = ax::app_ref(501);
  auto slow = ax::navigate(*app, "/1/2/4");
  ASSERT_TRUE(slow);
  EXPECT_FALSE(ax::get_string_attr(*slow, "AXTitle"));
  ax::set_timeout(*slow, 1.0f);
  EXPECT_EQ(ax::get_string_attr(*slow, "AXTitle"), "Slow");
  EXPECT_TRUE(ax::perform(*slow, "AXPress"));

  sim::clear_ax_calls();
  auto app2 = ax::app_ref(501);
  ASSERT_TRUE(ax::dump_tree(501, 0, true));
  auto calls = sim::ax_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[1].op, "timeout");
  EXPECT_EQ(calls[1].element, "/");
  EXPECT_FLOAT_EQ(calls[1].timeout_s, 2.0f);
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_NE(calls[i].op, "timeout") << "dump_tree sets no time-out";
}

TEST_F(Ax, ValueTextTable) {
  json values = json::parse(R"([
                        {"AXValue": 0.25}, {"AXValue": 3.0}, {"AXValue": -12}, {"AXValue": true}, {"AXValue": false},
                        {"AXValue": "   "}, {"AXValue": ""}, {}, {"AXValue": {"point": [1, 2]}},
                        {"AXValue": 1e-7}, {"AXValue": 1e300}, {"AXValue": -1e300}, {"AXValue": " x "},
                        {"AXValue": {"error": -25212}}, {"AXValue": [1]}, {"AXValue": "，"}, {"AXValue": 0.1},
                        {"AXValue": 123456.5}
                      ])");
  mac.set(json{{"permissions", {{"accessibility", true}}}, {"apps", {{{"pid", 9}, {"ax", {{"children", values}}}}}}});
  std::vector<std::optional<std::string>> want = {"0.25",
                                                  "3",
                                                  "-12",
                                                  "1",
                                                  "0",
                                                  std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  "0.0000001",
                                                  "9223372036854775807",
                                                  "-9223372036854775808",
                                                  " x ",
                                                  std::nullopt,
                                                  std::nullopt,
                                                  "，",
                                                  "0.1",
                                                  "123456.5"};
  auto app = ax::app_ref(9);
  auto kids = ax::get_children(*app);
  ASSERT_EQ(kids.size(), want.size());
  for (size_t i = 0; i < kids.size(); ++i) EXPECT_EQ(ax::value_text(kids[i]), want[i]) << i;
}

TEST(AxNames, ErrorNameTable) {
  struct Row {
    int32_t code;
    const char* name;
  };
  for (auto [code, name] : std::vector<Row>{{-25200, "kAXErrorFailure"},
                                            {-25201, "kAXErrorIllegalArgument"},
                                            {-25202, "kAXErrorInvalidUIElement"},
                                            {-25205, "kAXErrorAttributeUnsupported"},
                                            {-25211, "kAXErrorAPIDisabled (TCC?)"},
                                            {-25212, "kAXErrorNoValue"},
                                            {-25213, "kAXErrorParameterizedAttributeUnsupported"},
                                            {-25204, "unknown"},
                                            {-25203, "unknown"},
                                            {0, "unknown"},
                                            {12345, "unknown"}})
    EXPECT_EQ(ax::ax_error_name(code), name) << code;
  EXPECT_EQ((ax::AxError{ax::AxError::Ax{-25204}}).text(), "AX error -25204 (unknown)");
  EXPECT_EQ((ax::AxError{ax::AxError::Attr{"AXFocusedWindow"}}).text(),
            "attribute missing or wrong type: AXFocusedWindow");
  EXPECT_EQ((ax::AxError{ax::AxError::BadPath{"/0/99"}}).text(), "invalid path '/0/99' — paths look like '/0/2/1'");
}

TEST_F(Ax, ElementApi) {
  auto app = ax::app_ref(501);
  ASSERT_TRUE(app);
  EXPECT_EQ(ax::elems_attr(*app, "AXWindows").size(), 1u);
  auto win = ax::elem_attr(*app, "AXFocusedWindow");
  ASSERT_TRUE(win);
  EXPECT_EQ(ax::frame(*win), (ax::Rect{100, 50, 800, 600}));
  EXPECT_EQ(ax::actions(*win), (std::vector<std::string>{"AXRaise", "AXPress"}));
  // A URL reads as its text, and only as a URL.
  EXPECT_EQ(ax::get_url_attr(*win, "AXURL"), "file:///Users/me/Notes/todo.txt");
  EXPECT_FALSE(ax::get_string_attr(*win, "AXURL"));
  EXPECT_FALSE(ax::get_url_attr(*win, "AXTitle"));
  EXPECT_FALSE(ax::get_url_attr(*win, "AXDocument"));
  EXPECT_FALSE(ax::elem_attr(*app, "AXTitle")) << "a string is not an element";
  EXPECT_TRUE(ax::elems_attr(*app, "AXTitle").empty());
  EXPECT_FALSE(ax::frame(*app));
  auto bar = ax::elem_attr(*app, "AXMenuBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(ax::get_children(*bar).size(), 2u);
  auto field = ax::navigate(*app, "/1/1");
  EXPECT_TRUE(ax::settable(*field, "AXValue"));
  EXPECT_FALSE(ax::settable(*field, "AXTitle"));
  EXPECT_TRUE(ax::settable(*app, "AXFrontmost"));
  EXPECT_TRUE(ax::set_bool(*app, "AXFrontmost", true));
  EXPECT_EQ(ax::get_bool_attr(*app, "AXFrontmost"), true);
  EXPECT_EQ(ax::elem_attr(*app, "AXFocusedUIElement").has_value(), true);

  // Text typed to the process lands in its focused element.
  ASSERT_TRUE(tools::cua::cgevent::type_text("世界！", 501));
  EXPECT_EQ(ax::value_text(*field), "你好，世界！");
  auto parent = ax::elem_attr(*field, "AXParent");
  ASSERT_TRUE(parent);
  EXPECT_EQ(ax::get_string_attr(*parent, "AXRole"), "AXWindow");
  EXPECT_EQ(sim::live_event_objects(), 0);
}

TEST_F(Ax, WindowsThatAppearLater) {
  mac.set(json{{"permissions", {{"accessibility", true}}},
               {"apps", {{{"pid", 12}, {"ax", {{"children", {{{"AXRole", "AXWindow"}, {"after_ms", 500}}}}}}}}}});
  auto app = ax::app_ref(12);
  EXPECT_FALSE(ax::elem_attr(*app, "AXFocusedWindow"));
  EXPECT_TRUE(ax::elems_attr(*app, "AXWindows").empty());
  EXPECT_TRUE(testsupport::wait_until([&] { return ax::elem_attr(*app, "AXFocusedWindow").has_value(); }));
  EXPECT_EQ(ax::elems_attr(*app, "AXWindows").size(), 1u);
}

}  // namespace

namespace {

TEST_F(Ax, TypingAtTheHidTapGoesToTheFrontmostApp) {
  json w = world();
  w["frontmost"] = 501;
  mac.set(w);
  ASSERT_TRUE(tools::cua::cgevent::type_text("abc", std::nullopt));
  auto app = ax::app_ref(501);
  auto field = ax::navigate(*app, "/1/1");
  EXPECT_EQ(ax::value_text(*field), "你好，abc");
  w["frontmost"] = 0;
  mac.set(w);
  ASSERT_TRUE(tools::cua::cgevent::type_text("zzz", std::nullopt));  // nobody in front: nothing changes
  auto app2 = ax::app_ref(501);
  EXPECT_EQ(ax::value_text(*ax::navigate(*app2, "/1/1")), "你好，");
}

}  // namespace
