// Acting on a snapshot (mac:act): every action against its accessibility
// changes, posted events, "did" text and activity marker; pixel mapping,
// scrolling, dragging, the guards and the settle loop.
#include "tools/cua/state/act.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <functional>

#include "frame/frame.h"
#include "tools/cua/look_world.h"

namespace {

using namespace looktest;
namespace sim = platform::sim;
using Clock = std::chrono::steady_clock;

std::string num(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The posted events in a short form, "; "-separated.
std::string events() {
  std::string out;
  for (const auto& e : sim::posted_events()) {
    if (!out.empty()) out += "; ";
    out += e.pid ? "pid " : "hid ";
    out += sim::event_type_name(e.type);
    if (e.keycode) {
      out += " k" + std::to_string(*e.keycode);
      if (e.flags) {
        char hex[32];
        auto r = std::to_chars(hex, hex + sizeof hex, *e.flags, 16);
        out += " f" + std::string(hex, r.ptr);
      }
      if (!e.units.empty()) {
        std::string utf8;
        for (char16_t u : e.units) utf8 += static_cast<char>(u);  // ASCII in these tests
        out += " '" + utf8 + "'";
      }
    } else {
      out += " " + num(e.x) + "," + num(e.y);
      if (e.click_state) out += " cs" + std::to_string(*e.click_state);
      if (e.scroll_unit) out += " " + std::to_string(e.wheel1) + "," + std::to_string(e.wheel2);
    }
  }
  return out;
}

std::string click(const std::string& to, const std::string& at, int state, const std::string& button = "left") {
  std::string cs = " cs" + std::to_string(state);
  return to + " " + button + "MouseDown " + at + cs + "; " + to + " " + button + "MouseUp " + at + cs;
}
const std::string kBack = "hid mouseMoved 720,450";  // the pointer goes back to the display's centre

std::string typed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!out.empty()) out += "; ";
    out += std::string("pid keyDown k0 '") + c + "'; pid keyUp k0 '" + c + "'";
  }
  return out;
}

class Act : public LookTest {
 protected:
  // A fresh board, looked at with a screenshot (1440 × 960 pixels of a 900 × 600 window at 100, 80).
  void fresh() {
    load("board");
    auto o = look("Board", true);
    ASSERT_TRUE(o.ok) << describe(o);
    sim::clear_posted_events();
  }
  json board(json args) {
    args["app"] = "Board";
    return args;
  }
};

struct Row {
  json args;
  std::string want;    // "ok", or the error text
  std::string did;     // on success; also the marker's "what"
  std::string events;  // what was posted
  std::string state;   // a line the settled state shows ("" = not checked)
};

TEST_F(Act, ActionTable) {
  std::string drag_events = "hid leftMouseDown 200,130";
  for (int i = 1; i <= 12; ++i)
    drag_events += "; hid leftMouseDragged " + num(200 + 100.0 * i / 12) + "," + num(130 + 100.0 * i / 12);
  drag_events += "; hid leftMouseUp 300,230";

  std::vector<Row> rows = {
      // click
      {{{"action", "click"}, {"index", 2}}, "ok", "点「Save」", "", "  · saved"},
      {{{"action", "CLICK"}, {"index", 3}}, "ok", "点「Row 1」", "", "  [3] row \"Row 1\" (selected)"},
      {{{"action", "click"}, {"index", 4}}, "ok", "点「Canvas」", click("hid", "400,350", 1) + "; " + kBack, ""},
      {{{"action", "click"}, {"index", 5}, {"button", "right"}}, "ok", "点「Options」", "", "  · menu shown"},
      {{{"action", "click"}, {"index", 2}, {"button", "r"}},
       "ok",
       "点「Save」",
       click("hid", "150,110", 1, "right") + "; " + kBack,
       "  · ready"},
      {{{"action", "click"}, {"index", 2}, {"button", "Right"}}, "ok", "点「Save」", "", "  · saved"},
      {{{"action", "click"}, {"index", 2}, {"count", 2}},
       "ok",
       "点「Save」",
       click("hid", "150,110", 1) + "; " + click("hid", "150,110", 2) + "; " + kBack,
       "  · ready"},
      {{{"action", "click"}, {"index", 4}, {"count", 9}},
       "ok",
       "点「Canvas」",
       click("hid", "400,350", 1) + "; " + click("hid", "400,350", 2) + "; " + click("hid", "400,350", 3) + "; " +
           kBack,
       ""},
      {{{"action", "click"}, {"x", 160}, {"y", 80}},
       "ok",
       "按位置点了一下",
       click("hid", "200,130", 1) + "; " + kBack,
       ""},
      {{{"action", "click"}, {"x", 160}, {"y", 80}, {"count", 0}},
       "ok",
       "按位置点了一下",
       click("hid", "200,130", 1) + "; " + kBack,
       ""},
      {{{"action", "click"}}, "invalid_args: click 要 index，或 x / y（最近一张图上的像素）", "", "", ""},
      {{{"action", "click"}, {"index", 10}}, "这个元素没有位置，换一个", "点「Ghost」", "", ""},
      {{{"action", "click"}, {"index", 11}}, "没有编号 [11]（编号每次看都会重排，用最新一次的）", "", "", ""},
      {{{"action", "click"}, {"index", 2}, {"x", 1441}, {"y", 0}}, "(1441, 0) 不在图里（图是 1440×960）", "", "", ""},
      // Extreme numbers in their plain decimal form, never with an exponent.
      {{{"action", "click"}, {"x", -1e-7}, {"y", 1e16}},
       "(-0.0000001, 10000000000000000) 不在图里（图是 1440×960）",
       "",
       "",
       ""},
      {{{"action", "drag"}, {"x", 1}, {"y", 1}, {"to_x", 1.5e21}, {"to_y", -2.5e-9}},
       "(1500000000000000000000, -0.0000000025) 不在图里（图是 1440×960）",
       "",
       "",
       ""},
      // type
      {{{"action", "type"}, {"index", 6}, {"text", "hi"}},
       "ok",
       "打字「hi」",
       typed("hi"),
       "  [6] textfield \"Name\" = \"hi\" (focused, editable)"},
      {{{"action", "type"}, {"index", 7}, {"text", "x"}},
       "ok",
       "打字「x」",
       click("hid", "500,532", 1) + "; " + kBack + "; " + typed("x"),
       ""},
      {{{"action", "type"}, {"text", "yo"}}, "ok", "打字「yo」", typed("yo"), ""},
      {{{"action", "type"}, {"index", 6}, {"text", ""}}, "invalid_args: type 要 text", "", "", ""},
      {{{"action", "type"}, {"index", 6}}, "invalid_args: type 要 text", "", "", ""},
      // set_value
      {{{"action", "set_value"}, {"index", 6}, {"text", "Ann  Lee"}},
       "ok",
       "填「Ann Lee」",
       "",
       "  [6] textfield \"Name\" = \"Ann Lee\" (editable)"},
      {{{"action", "set_value"}, {"index", 7}, {"text", "Z"}},
       "ok",
       "填「Z」",
       "pid keyDown k0 f100000; pid keyUp k0 f100000; " + typed("Z"),
       ""},
      {{{"action", "set_value"}, {"text", "x"}}, "invalid_args: set_value 要 index", "", "", ""},
      // key
      {{{"action", "key"}, {"index", 6}, {"key", "cmd+a"}},
       "ok",
       "按 cmd+a",
       "pid keyDown k0 f100000; pid keyUp k0 f100000",
       "  [6] textfield \"Name\" (focused, editable)"},
      {{{"action", "key"}, {"key", "Tab"}}, "ok", "按 Tab", "pid keyDown k48; pid keyUp k48", ""},
      {{{"action", "key"}, {"key", "return"}}, "ok", "按 return", "pid keyDown k36; pid keyUp k36", ""},
      {{{"action", "key"}, {"key", "cmd+Caps"}},
       "invalid_args: unknown key \"Caps\" — use names like Return, Tab, Escape, Down, a, 1",
       "按 cmd+Caps",
       "",
       ""},
      {{{"action", "key"}}, "invalid_args: empty key", "按 ", "", ""},
      // scroll
      {{{"action", "scroll"}, {"index", 4}}, "ok", "往下滚", "pid scrollWheel 400,350 -8,0", ""},
      {{{"action", "scroll"}, {"x", 160}, {"y", 80}, {"direction", "UP"}, {"pages", 1.5}},
       "ok",
       "往上滚",
       "pid scrollWheel 200,130 12,0",
       ""},
      {{{"action", "scroll"}, {"direction", "left"}}, "ok", "往左滚", "pid scrollWheel 550,380 0,8", ""},
      {{{"action", "scroll"}, {"direction", "right"}, {"pages", 0}},
       "ok",
       "往右滚",
       "pid scrollWheel 550,380 0,-2",
       ""},
      {{{"action", "scroll"}, {"pages", -3}}, "ok", "往下滚", "pid scrollWheel 550,380 -2,0", ""},
      {{{"action", "scroll"}, {"pages", 0.31}}, "ok", "往下滚", "pid scrollWheel 550,380 -2,0", ""},
      {{{"action", "scroll"}, {"direction", "sideways"}},
       "invalid_args: direction \"sideways\": up / down / left / right",
       "往下滚",
       "",
       ""},
      {{{"action", "scroll"}, {"index", 10}}, "这个元素没有位置，换一个", "往下滚", "", ""},
      // action
      {{{"action", "action"}, {"index", 2}, {"name", "press"}}, "ok", "press「Save」", "", "  · saved"},
      {{{"action", "action"}, {"index", 5}, {"name", "Show Menu"}}, "ok", "Show Menu「Options」", "", "  · menu shown"},
      {{{"action", "action"}, {"index", 2}, {"name", "AXRaise"}},
       "AX error -25206 (unknown)（它支持的动作写在括号里）",
       "AXRaise「Save」",
       "",
       ""},
      {{{"action", "action"}, {"name", "press"}}, "invalid_args: action 要 index", "", "", ""},
      // drag
      {{{"action", "drag"}, {"x", 160}, {"y", 80}, {"to_x", 320}, {"to_y", 240}}, "ok", "拖了一下", drag_events, ""},
      {{{"action", "drag"}, {"index", 2}, {"x", 1}, {"y", 1}, {"to_x", 2}},
       "invalid_args: drag 要 x / y 和 to_x / to_y（图上的像素）",
       "",
       "",
       ""},
      {{{"action", "drag"}, {"x", 1}, {"y", 1}, {"to_x", 2}, {"to_y", 961}},
       "(2, 961) 不在图里（图是 1440×960）",
       "",
       "",
       ""},
      // anything else
      {{{"action", "Hover"}, {"index", 2}},
       "invalid_args: action \"hover\": click / set_value / type / key / scroll / action / drag",
       "",
       "",
       ""},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    fresh();
    auto o = act(board(row.args));
    EXPECT_EQ(o.ok ? "ok" : describe(o), row.want);
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(note()["what"], row.did.empty() ? "在看" : row.did) << "activity marker";
    EXPECT_EQ(note()["app"], "Board");
    if (!o.ok) continue;
    EXPECT_EQ(o.result["did"], row.did);
    EXPECT_EQ(o.result["app"], "Board");
    EXPECT_FALSE(o.result.contains("screenshot"));
    EXPECT_FALSE(o.result.contains("screenshot_error"));
    std::string state = o.result["state"];
    EXPECT_TRUE(state.starts_with("Board（com.example.board）· 窗口「Board」\n")) << state;
    if (!row.state.empty()) EXPECT_NE(state.find("\n" + row.state + "\n"), std::string::npos) << state;
  }
}

TEST_F(Act, PixelMappingEdges) {
  fresh();
  struct Case {
    double x, y;
    std::string want;  // "x,y" in screen points, or the error
  };
  std::vector<Case> cases = {
      {0, 0, "100,80"},
      {1440, 960, "1000,680"},  // the far edges are inside
      {720, 480, "550,380"},
      {1440.5, 0, "(1440.5, 0) 不在图里（图是 1440×960）"},
      {-0.25, 3, "(-0.25, 3) 不在图里（图是 1440×960）"},
      {0, 960.0001, "(0, 960.0001) 不在图里（图是 1440×960）"},
  };
  for (const auto& c : cases) {
    auto p = state::to_screen(610, c.x, c.y);
    std::string got = p ? num(p->x) + "," + num(p->y) : std::get<tools::ToolError::Failed>(p.error().v).message;
    EXPECT_EQ(got, c.want) << c.x << "," << c.y;
  }
  auto none = state::to_screen(4242, 1, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(std::get<tools::ToolError::Failed>(none.error().v).message, "按坐标点要先截一张图（look 带 screenshot）");
  // A pixel click needs a screenshot first.
  load("board");
  ASSERT_TRUE(look("Board", false).ok);
  EXPECT_EQ(describe(act(board({{"action", "click"}, {"x", 1}, {"y", 1}}))),
            "按坐标点要先截一张图（look 带 screenshot）");
}

TEST_F(Act, ElementNumbersComeFromTheLatestLook) {
  load("board");
  // Never looked at.
  EXPECT_EQ(describe(act(board({{"action", "click"}, {"index", 0}}))), "先 look 一下这个 App，再按编号操作");
  // A screenshot alone gives no numbers.
  {
    tools::cua::state::AppHit app{"Board", "com.example.board", 610};
    ASSERT_TRUE(state::shoot(app, std::nullopt));
  }
  EXPECT_EQ(describe(act(board({{"action", "click"}, {"index", 0}}))),
            "没有编号 [0]（编号每次看都会重排，用最新一次的）");
  // Pressing Save adds a button at the top of the window: the settled read renumbers.
  json world = fixture("board");
  auto& window = world["apps"][0]["ax"]["children"][1];
  window["id"] = "win";
  window["children"][0]["effects"]["AXPress"].push_back(
      {{"add", "win"}, {"at", 0}, {"node", {{"AXRole", "AXButton"}, {"AXTitle", "New"}, {"actions", {"AXPress"}}}}});
  load(world);
  ASSERT_TRUE(look("Board").ok);
  auto o = act(board({{"action", "click"}, {"index", 2}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "点「Save」");
  EXPECT_NE(o.result["state"].get<std::string>().find("  [2] button \"New\" (press)\n  [3] button \"Save\""),
            std::string::npos)
      << o.result["state"];
  // The same number now names the new button.
  o = act(board({{"action", "click"}, {"index", 2}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "点「New」");
  EXPECT_EQ(describe(act(board({{"action", "click"}, {"index", 12}}))),
            "没有编号 [12]（编号每次看都会重排，用最新一次的）");
}

TEST_F(Act, BothIndexAndPixelUseTheElement) {
  fresh();
  auto o = act(board({{"action", "click"}, {"index", 4}, {"x", 0}, {"y", 0}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(events(), click("hid", "400,350", 1) + "; " + kBack);
}

TEST_F(Act, ScrollFallsBackToTheFocusedWindow) {
  load("board");
  ASSERT_TRUE(look("Board", false).ok);  // no screenshot frame
  auto o = act(board({{"action", "scroll"}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(events(), "pid scrollWheel 550,380 -8,0");

  json world = fixture("board");
  world["apps"][0]["ax"]["children"].erase(1);  // no window left
  load(world);
  EXPECT_EQ(describe(act(board({{"action", "scroll"}}))), "没有窗口可滚");
}

TEST_F(Act, DragTakesTwelveStepsSixteenMillisecondsApart) {
  state::timings().drag_step = std::chrono::milliseconds(16);
  fresh();
  auto o = act(board({{"action", "drag"}, {"x", 0}, {"y", 0}, {"to_x", 1440}, {"to_y", 960}}));
  ASSERT_TRUE(o.ok) << describe(o);
  auto evs = sim::posted_events();
  ASSERT_EQ(evs.size(), 14u);
  EXPECT_EQ(sim::event_type_name(evs.front().type), "leftMouseDown");
  EXPECT_EQ(sim::event_type_name(evs.back().type), "leftMouseUp");
  EXPECT_EQ(evs.back().x, 1000);
  EXPECT_EQ(evs.back().y, 680);
  for (size_t i = 1; i <= 12; ++i) {
    EXPECT_EQ(sim::event_type_name(evs[i].type), "leftMouseDragged");
    EXPECT_FALSE(evs[i].pid);
    EXPECT_DOUBLE_EQ(evs[i].x, 100 + 900.0 * i / 12);
  }
  // Each step is followed by a pause; the clock of the log has millisecond steps.
  for (size_t i = 2; i <= 13; ++i) EXPECT_GE(evs[i].time_ms - evs[i - 1].time_ms, 15) << i;
  // The pointer is not moved back after a drag.
  EXPECT_EQ(sim::pointer().x, 1000);
}

TEST_F(Act, ClickPutsThePointerBack) {
  fresh();
  sim::set_pointer({33, 44});
  ASSERT_TRUE(act(board({{"action", "click"}, {"index", 4}})).ok);
  EXPECT_EQ(events(), click("hid", "400,350", 1) + "; hid mouseMoved 33,44");
  EXPECT_EQ(sim::pointer().x, 33);
  EXPECT_EQ(sim::pointer().y, 44);
}

TEST_F(Act, LookTrueAddsTheScreenshotOrItsError) {
  fresh();
  auto o = act(board({{"action", "click"}, {"index", 2}, {"look", true}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["screenshot"]["format"], "jpeg");
  EXPECT_EQ(o.result["screenshot"]["width"], 1440);

  fresh();
  mac.edit([](json& w) { w["permissions"]["screen_recording"] = false; });
  testsupport::write_file(mac.file, mac.current().dump());  // the permission is read from the file
  o = act(board({{"action", "click"}, {"index", 2}, {"look", true}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["screenshot_error"], "Failed(\"missing_tcc:screen_recording\")");
  EXPECT_FALSE(o.result.contains("screenshot"));
}

// --- guards ---

TEST_F(Act, SensitiveTargetsNeedTheirOwnGrant) {
  struct Case {
    json args;
    std::string mode;
    json grants;
    std::string want;  // "ok", or the grant asked for and the reason
  };
  json cu = json::array({"computer_use"});
  json both = json::array({"computer_use", "computer_use_sensitive"});
  std::string ask_delete = "asks computer_use_sensitive: 会在「Board」里点「Delete」，做了收不回";
  std::vector<Case> cases = {
      {{{"action", "click"}, {"index", 8}}, "sandboxed", cu, ask_delete},
      {{{"action", "click"}, {"index", 8}}, "yolo", json::array(), ask_delete},
      {{{"action", "click"}, {"index", 9}},
       "sandboxed",
       cu,
       "asks computer_use_sensitive: 会在「Board」里点「删除」，做了收不回"},
      {{{"action", "action"}, {"index", 8}, {"name", "press"}}, "sandboxed", cu, ask_delete},
      {{{"action", "action"}, {"index", 8}, {"name", "AXConfirm"}}, "sandboxed", cu, ask_delete},
      {{{"action", "click"}, {"index", 8}}, "sandboxed", both, "ok"},
      {{{"action", "click"}, {"index", 8}}, "yolo", json::array({"computer_use_sensitive"}), "ok"},
      {{{"action", "action"}, {"index", 8}, {"name", "raise"}},
       "sandboxed",
       cu,
       "AX error -25206 (unknown)（它支持的动作写在括号里）"},
      {{{"action", "type"}, {"index", 8}, {"text", "x"}}, "sandboxed", cu, "ok"},
      {{{"action", "set_value"}, {"index", 8}, {"text", "x"}}, "sandboxed", cu, "ok"},
      {{{"action", "scroll"}, {"index", 8}}, "sandboxed", cu, "ok"},
      {{{"action", "click"}, {"x", 1216}, {"y", 832}}, "sandboxed", cu, "ok"},  // the Delete button's pixels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " " + c.mode);
    fresh();
    json args = board(c.args);
    args["_granted"] = c.grants;
    auto o = call("mac:act", args, c.mode);
    EXPECT_EQ(o.ok ? "ok" : describe(o), c.want);
    if (o.asks()) {
      EXPECT_EQ(note()["what"], "在看") << "refused before the marker";
      EXPECT_EQ(events(), "");
    }
  }
}

TEST_F(Act, SensitiveRefusalIsAPermissionRequestFrame) {
  fresh();
  json args = board({{"action", "click"}, {"index", 8}});
  args["_granted"] = {"computer_use"};
  auto d = tooltest::dispatch("mac:act", args, "yolo", std::nullopt);
  auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&d.v);
  ASSERT_TRUE(grant);
  std::string frame = frame::encode(
      frame::PermissionRequiredFrame{"r1", grant->reason, "mac:act", util::dump(args), grant->suggested_grant});
  json f = json::parse(frame);
  EXPECT_EQ(f["type"], "permission_required");
  EXPECT_EQ(f["suggested_grant"], "computer_use_sensitive");
  EXPECT_EQ(f["reason"], "会在「Board」里点「Delete」，做了收不回");
  // Nothing was pressed.
  auto o = look("Board");
  EXPECT_NE(o.result["state"].get<std::string>().find("· ready"), std::string::npos);
}

TEST_F(Act, MessagingAppsAskBeforeEnter) {
  struct Case {
    std::string bundle;
    std::string key;
    bool asks;
  };
  std::vector<Case> cases = {
      {"com.tencent.xinWeChat", "Return", true},
      {"com.tencent.xinWeChat", "return ", true},
      {"com.tencent.xinWeChat", "return+", true},
      {"com.tencent.xinWeChat", "cmd+return+", true},
      {"com.tencent.xinWeChat", "cmd+return", true},
      {"com.tencent.xinWeChat", " + enter", true},
      {"com.tencent.xinWeChat", "kp_enter", true},
      {"com.tencent.xinWeChat", "KP_Enter ", true},
      {"COM.APPLE.MAIL", "ENTER", true},
      {"com.apple.mail", "tab", false},
      {"com.apple.Notes", "return", false},
      {"com.tencent.xinWeChat", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + " [" + c.key + "]");
    json world = fixture("board");
    world["apps"][0]["bundle_id"] = c.bundle;
    world["apps"][0]["name"] = "微信";
    load(world);
    ASSERT_TRUE(look("微信").ok);
    sim::clear_posted_events();
    auto o = act({{"app", "微信"}, {"action", "key"}, {"key", c.key}});
    if (c.asks) {
      EXPECT_EQ(describe(o), "asks computer_use_sensitive: 会在「微信」里按回车（会把消息发出去），做了收不回");
      EXPECT_EQ(events(), "");
      auto granted = act({{"app", "微信"}, {"action", "key"}, {"key", c.key}},
                         json::array({"computer_use", "computer_use_sensitive"}));
      EXPECT_TRUE(granted.ok) << describe(granted);
      EXPECT_NE(events(), "");
    } else {
      EXPECT_TRUE(o.ok) << describe(o);
    }
  }
}

TEST(SendKey, SuffixOrReturnKeyCode) {
  for (std::string k : {"Return", "return ", "return+", "cmd+return+", "enter", "kp_enter", "xenter", "shift + Return"})
    EXPECT_TRUE(state::is_send_key(k)) << k;
  for (std::string k : {"", "tab", "a", "cmd+a", "returns", "+"}) EXPECT_FALSE(state::is_send_key(k)) << k;
}

TEST(ActArgs, ButtonCountAndLowerCasing) {
  tools::cua::args::ActWire w;
  w.app = "x";
  w.action = "ÇLICK";
  w.direction = "UP";
  EXPECT_EQ(state::act_args(w).action, "çlick");
  EXPECT_EQ(state::act_args(w).direction, "up");
  EXPECT_EQ(state::act_args(w).count, 1u);
  EXPECT_EQ(state::act_args(w).button, state::Button::Left);
  for (auto [name, right] : std::vector<std::pair<std::string, bool>>{
           {"r", true}, {"right", true}, {"Right", false}, {"R", false}, {"left", false}, {"", false}}) {
    w.button = name;
    EXPECT_EQ(state::act_args(w).button == state::Button::Right, right) << name;
  }
  for (auto [in, out] :
       std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {2, 2}, {3, 3}, {4, 3}, {4'000'000'000u, 3}}) {
    w.count = in;
    EXPECT_EQ(state::act_args(w).count, out) << in;
  }
}

TEST(ActionName, VerbsMapAndFullNamesPassThrough) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"press", "AXPress"},
      {"PRESS", "AXPress"},
      {"raise", "AXRaise"},
      {"cancel", "AXCancel"},
      {"confirm", "AXConfirm"},
      {"showmenu", "AXShowMenu"},
      {"Show Menu", "AXShowMenu"},
      {"menu", "AXShowMenu"},
      {"increment", "AXIncrement"},
      {"decrement", "AXDecrement"},
      {"pick", "AXPick"},
      {"AXScrollToVisible", "AXScrollToVisible"},
      {"", ""},
  };
  for (auto& [in, out] : rows) EXPECT_EQ(state::ax_action_name(in), out) << in;
}

// --- settling ---

json spinner_board(int busy_ms) {
  json world = fixture("board");
  auto& save = world["apps"][0]["ax"]["children"][1]["children"][0];
  save["effects"]["AXPress"].push_back({{"busy_ms", busy_ms}, {"in", "status_box"}});
  world["apps"][0]["ax"]["children"][1]["children"].push_back(
      {{"id", "status_box"}, {"AXRole", "AXGroup"}, {"AXTitle", "Progress"}});
  return world;
}

size_t reads_since_clear() {
  size_t n = 0;
  for (const auto& c : sim::ax_calls())
    if (c.op == "create") ++n;
  return n;
}

TEST_F(Act, SettleReadsUntilTheSpinnerIsGoneAndTwoReadsAgree) {
  auto& t = state::timings();
  t.settle_first = std::chrono::milliseconds(50);
  t.settle_poll = std::chrono::milliseconds(60);
  load(spinner_board(400));
  ASSERT_TRUE(look("Board").ok);
  sim::clear_ax_calls();
  auto start = Clock::now();
  auto o = act(board({{"action", "click"}, {"index", 2}}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(o.ok) << describe(o);
  std::string state = o.result["state"];
  EXPECT_EQ(state.find("busyindicator"), std::string::npos) << state;
  EXPECT_NE(state.find("· saved"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(400));
  // Reads while the spinner showed, the first read without it, and one that agreed.
  EXPECT_GE(reads_since_clear(), 3u);
}

TEST_F(Act, SettleGivesUpAfterItsTime) {
  auto& t = state::timings();
  t.settle_first = std::chrono::milliseconds(10);
  t.settle_poll = std::chrono::milliseconds(20);
  t.settle_max = std::chrono::milliseconds(200);
  load(spinner_board(60'000));
  ASSERT_TRUE(look("Board").ok);
  auto start = Clock::now();
  auto o = act(board({{"action", "click"}, {"index", 2}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_NE(o.result["state"].get<std::string>().find("[12] busyindicator"), std::string::npos) << o.result["state"];
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "waited for the 60 s spinner";
}

TEST_F(Act, SettleStopsAtOnceOnASlowRead) {
  auto& t = state::timings();
  t.settle_poll = std::chrono::milliseconds(20);
  json world = fixture("board");
  auto& kids = world["apps"][0]["ax"]["children"][1]["children"];
  for (int i = 0; i < 5; ++i)
    kids.push_back({{"AXRole", "AXButton"}, {"AXTitle", "slow"}, {"delays", {{"AXRole", 40}}}});
  load(world);
  // The look that numbers [2] reads to the end, however busy the machine;
  // only the settle's read meets the short deadline (the slow buttons alone
  // take twice as long).
  ASSERT_TRUE(look("Board").ok);
  t.read_deadline = std::chrono::milliseconds(100);
  sim::clear_ax_calls();
  auto o = act(board({{"action", "click"}, {"index", 2}}));
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_NE(o.result["state"].get<std::string>().find("回得很慢"), std::string::npos);
  EXPECT_EQ(reads_since_clear(), 1u);
}

TEST_F(Act, SeenIsNotHeldAcrossAccessibilityCalls) {
  // A slow press must not keep other calls from seen_elements().
  json world = fixture("board");
  // The messaging limit (6 s) caps the delay.
  world["apps"][0]["ax"]["children"][1]["children"][0]["delays"] = {{"AXPress", 6000}};
  load(world);
  ASSERT_TRUE(look("Board").ok);
  sim::clear_ax_calls();
  std::thread slow([&] { act(board({{"action", "click"}, {"index", 2}})); });
  // The click asks for the element's actions and presses right after.
  EXPECT_TRUE(testsupport::wait_until([] {
    for (const auto& c : sim::ax_calls())
      if (c.op == "actions") return true;
    return false;
  }));  // not ASSERT: `slow` must still be joined
  auto start = Clock::now();
  {
    auto& seen = state::seen_elements();
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.by_pid.count(610), 1u);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "waited for the 6 s press";
  slow.join();
}

}  // namespace
