#include "tools/cua/state/act.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "platform/events.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/keys.h"
#include "tools/cua/text.h"
#include "util/text.h"

namespace tools::cua::state {
namespace {

namespace ev = platform::events;
using Clock = std::chrono::steady_clock;

using cgevent::EventPtr;
using cgevent::SourcePtr;

std::unexpected<ToolError> fail(std::string text) { return std::unexpected(ToolError::failed(std::move(text))); }
std::unexpected<ToolError> refuse(std::string text) {
  return std::unexpected(ToolError::invalid_args(std::move(text)));
}

std::expected<SourcePtr, ToolError> new_source() {
  SourcePtr s(ev::source_create(ev::SourceState::CombinedSession));
  if (!s) return fail("CGEventSource");
  return s;
}

// The shortest plain decimal form of a double: 1440, 0.5, never an exponent.
std::string num(double d) { return util::shortest_decimal(d); }

bool has(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Reads the app until it has settled: no busy or progress indicator and two
// reads that agree, or the time is up, or the app is too slow to read.
std::expected<Look, ToolError> settle(const AppHit& app) {
  const auto& t = timings();
  sleep_for(t.settle_first);
  auto start = Clock::now();
  auto cur = read(app);
  if (!cur) return cur;
  for (;;) {
    if (Clock::now() - start > t.settle_max || cur->text.find(kSlowMark) != std::string::npos) return cur;
    sleep_for(t.settle_poll);
    auto next = read(app);
    if (!next) return next;
    bool busy = next->text.find("busyindicator") != std::string::npos ||
                next->text.find("progressindicator") != std::string::npos;
    if (!busy && next->text == cur->text) return next;
    cur = std::move(next);
  }
}

std::expected<Acted, ToolError> settled(const AppHit& app, std::string did) {
  auto look = settle(app);
  if (!look) return std::unexpected(look.error());
  return Acted{std::move(did), std::move(*look)};
}

std::string scroll_word(std::string_view direction) {
  if (direction == "left") return "左";
  if (direction == "right") return "右";
  if (direction == "up") return "上";
  return "下";
}

int32_t scroll_lines(std::optional<double> pages) {
  if (!pages) return 8;
  double v = std::round(std::max(*pages, 0.2) * 8.0);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::expected<Acted, ToolError> coordinate_click(const AppHit& app, const ax::AxRef& e, Button button, uint32_t count,
                                                 std::string did) {
  auto at = center(e);
  if (!at) return std::unexpected(at.error());
  if (auto r = click_at(app.pid, button, count, *at); !r) return std::unexpected(r.error());
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_click(const AppHit& app, const ActArgs& a, const std::optional<ax::AxRef>& elem,
                                         std::optional<Point> point, const std::vector<std::string>& grants) {
  if (!elem) {
    if (!point) return refuse("click 要 index，或 x / y（最近一张图上的像素）");
    std::string did = "按位置点了一下";
    note_using(app.name, did);
    if (auto r = click_at(app.pid, a.button, a.count, *point); !r) return std::unexpected(r.error());
    return settled(app, std::move(did));
  }
  const auto& e = *elem;
  auto label = label_of(e);
  std::string shown = label ? clip(*label, 20) : std::string();
  if (auto s = sensitive_label(e))
    if (auto ok = needs_ok(app, "点「" + *s + "」", grants); !ok) return std::unexpected(ok.error());
  std::string did = shown.empty() ? "点 [" + std::to_string(*a.index) + "]" : "点「" + shown + "」";
  note_using(app.name, did);
  auto names = ax::actions(e);
  if (a.button == Button::Right) {
    if (has(names, "AXShowMenu")) {
      if (auto r = ax::perform(e, "AXShowMenu"); !r) return fail(r.error().text());
      return settled(app, std::move(did));
    }
    return coordinate_click(app, e, Button::Right, 1, std::move(did));
  }
  if (a.count < 2) {
    if (has(names, "AXPress") && ax::perform(e, "AXPress")) return settled(app, std::move(did));
    if (ax::settable(e, "AXSelected") && ax::set_bool(e, "AXSelected", true)) return settled(app, std::move(did));
  }
  return coordinate_click(app, e, Button::Left, a.count, std::move(did));
}

std::expected<Acted, ToolError> do_type(const AppHit& app, const ActArgs& a, const std::optional<ax::AxRef>& elem) {
  if (!a.text || a.text->empty()) return refuse("type 要 text");
  std::string did = "打字「" + clip(*a.text, 20) + "」";
  note_using(app.name, did);
  if (elem && !ax::set_bool(*elem, "AXFocused", true)) {
    // The field refuses focus: click it instead.
    auto at = center(*elem);
    if (!at) return std::unexpected(at.error());
    if (auto r = click_at(app.pid, Button::Left, 1, *at); !r) return std::unexpected(r.error());
  }
  if (auto r = cgevent::type_text(*a.text, app.pid); !r) return fail(r.error().text());
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_set_value(const AppHit& app, const ActArgs& a,
                                             const std::optional<ax::AxRef>& elem) {
  if (!elem) return refuse("set_value 要 index");
  std::string value = a.text.value_or("");
  std::string did = "填「" + clip(value, 20) + "」";
  note_using(app.name, did);
  if (ax::set_str(*elem, "AXValue", value)) return settled(app, std::move(did));
  // Not settable: select what is there and type over it.
  (void)ax::set_bool(*elem, "AXFocused", true);
  if (auto r = key_to(app.pid, "cmd+a"); !r) return std::unexpected(r.error());
  if (auto r = cgevent::type_text(value, app.pid); !r) return fail(r.error().text());
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_key(const AppHit& app, const ActArgs& a, const std::optional<ax::AxRef>& elem,
                                       const std::vector<std::string>& grants) {
  std::string key = a.key.value_or("");
  bool messaging = false;
  for (auto id : messaging_apps())
    if (util::ascii_iequal(id, app.bundle_id)) messaging = true;
  if (messaging && is_send_key(key))
    if (auto ok = needs_ok(app, "按回车（会把消息发出去）", grants); !ok) return std::unexpected(ok.error());
  std::string did = "按 " + key;
  note_using(app.name, did);
  if (elem) (void)ax::set_bool(*elem, "AXFocused", true);
  if (auto r = key_to(app.pid, key); !r) return std::unexpected(r.error());
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_scroll(const AppHit& app, const ActArgs& a, const std::optional<ax::AxRef>& elem,
                                          std::optional<Point> point) {
  std::string direction = a.direction.value_or("down");
  std::string did = "往" + scroll_word(direction) + "滚";
  note_using(app.name, did);

  Point at;
  if (elem) {
    auto c = center(*elem);
    if (!c) return std::unexpected(c.error());
    at = *c;
  } else if (point) {
    at = *point;
  } else {
    std::optional<ShotFrame> shot;
    {
      auto& seen = seen_elements();
      std::lock_guard lock(seen.mu);
      if (auto it = seen.by_pid.find(app.pid); it != seen.by_pid.end()) shot = it->second.shot;
    }
    if (shot) {
      at = {shot->x + shot->width / 2, shot->y + shot->height / 2};
    } else {
      auto root = ax::app_ref(app.pid);
      if (!root) return fail(root.error().text());
      auto window = ax::elem_attr(*root, "AXFocusedWindow");
      if (!window) return fail("没有窗口可滚");
      auto c = center(*window);
      if (!c) return std::unexpected(c.error());
      at = *c;
    }
  }

  int32_t lines = scroll_lines(a.pages);
  int32_t vertical = 0, horizontal = 0;
  if (direction == "up") {
    vertical = lines;
  } else if (direction == "down") {
    vertical = -lines;
  } else if (direction == "left") {
    horizontal = lines;
  } else if (direction == "right") {
    horizontal = -lines;
  } else {
    return refuse("direction " + util::quoted(direction) + ": up / down / left / right");
  }

  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  EventPtr wheel(ev::create_scroll(src->get(), ev::ScrollUnit::Line, 2, vertical, horizontal));
  if (!wheel) return fail("CGEvent");
  ev::set_location(wheel.get(), {at.x, at.y});
  ev::post_to_pid(app.pid, wheel.get());  // the app is not brought to the front
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_action(const AppHit& app, const ActArgs& a, const std::optional<ax::AxRef>& elem,
                                          const std::vector<std::string>& grants) {
  if (!elem) return refuse("action 要 index");
  std::string name = a.name.value_or("");
  std::string action = ax_action_name(name);
  if (action == "AXPress" || action == "AXConfirm")
    if (auto s = sensitive_label(*elem))
      if (auto ok = needs_ok(app, "点「" + *s + "」", grants); !ok) return std::unexpected(ok.error());
  auto label = label_of(*elem);
  std::string did = name + "「" + (label ? clip(*label, 20) : std::string()) + "」";
  note_using(app.name, did);
  if (auto r = ax::perform(*elem, action); !r) return fail(r.error().text() + "（它支持的动作写在括号里）");
  return settled(app, std::move(did));
}

std::expected<Acted, ToolError> do_drag(const AppHit& app, const ActArgs& a, std::optional<Point> from) {
  if (!a.x || !a.y || !a.to_x || !a.to_y) return refuse("drag 要 x / y 和 to_x / to_y（图上的像素）");
  auto to = to_screen(app.pid, *a.to_x, *a.to_y);
  if (!to) return std::unexpected(to.error());
  std::string did = "拖了一下";
  note_using(app.name, did);
  if (auto r = drag(app.pid, *from, *to); !r) return std::unexpected(r.error());
  return settled(app, std::move(did));
}

}  // namespace

const std::vector<std::string_view>& sensitive_words() {
  static const std::vector<std::string_view> words = {
      "发送",        "发出",     "寄出",     "付款",       "支付",        "购买",     "下单",
      "结账",        "提交订单", "删除",     "移到废纸篓", "清空",        "退出登录", "send",
      "pay",         "buy",      "purchase", "checkout",   "place order", "delete",   "move to trash",
      "empty trash", "erase",    "sign out", "log out",
  };
  return words;
}

const std::vector<std::string_view>& messaging_apps() {
  static const std::vector<std::string_view> ids = {
      "com.tencent.xinWeChat",   "com.apple.MobileSMS",   "com.tinyspeck.slackmacgap",
      "ru.keepcoder.Telegram",   "com.tdesktop.Telegram", "net.whatsapp.WhatsApp",
      "desktop.WhatsApp",        "com.electron.lark",     "com.bytedance.lark",
      "com.alibaba.DingTalkMac", "com.tencent.qq",        "com.apple.mail",
      "com.microsoft.teams2",    "com.hnc.Discord",       "com.microsoft.Outlook",
  };
  return ids;
}

ActArgs act_args(const args::ActWire& w) {
  ActArgs a;
  a.action = util::lower(w.action);
  a.index = w.index;
  a.x = w.x;
  a.y = w.y;
  a.to_x = w.to_x;
  a.to_y = w.to_y;
  a.text = w.text;
  a.key = w.key;
  if (w.direction) a.direction = util::lower(*w.direction);
  a.pages = w.pages;
  a.name = w.name;
  a.button = w.button && (*w.button == "r" || *w.button == "right") ? Button::Right : Button::Left;
  a.count = std::min(w.count.value_or(1), kMaxClickCount);
  return a;
}

std::expected<Acted, ToolError> act(const AppHit& app, const ActArgs& a, const std::vector<std::string>& grants) {
  std::optional<ax::AxRef> elem;
  if (a.index) {
    auto& seen = seen_elements();
    std::lock_guard lock(seen.mu);
    auto it = seen.by_pid.find(app.pid);
    if (it == seen.by_pid.end()) return fail("先 look 一下这个 App，再按编号操作");
    if (*a.index >= it->second.elements.size())
      return fail("没有编号 [" + std::to_string(*a.index) + "]（编号每次看都会重排，用最新一次的）");
    elem = it->second.elements[*a.index].clone();
  }
  std::optional<Point> point;
  if (a.x && a.y) {
    auto p = to_screen(app.pid, *a.x, *a.y);
    if (!p) return std::unexpected(p.error());
    point = *p;
  }
  if (a.action == "click") return do_click(app, a, elem, point, grants);
  if (a.action == "type") return do_type(app, a, elem);
  if (a.action == "set_value") return do_set_value(app, a, elem);
  if (a.action == "key") return do_key(app, a, elem, grants);
  if (a.action == "scroll") return do_scroll(app, a, elem, point);
  if (a.action == "action") return do_action(app, a, elem, grants);
  if (a.action == "drag") return do_drag(app, a, point);
  return refuse("action " + util::quoted(a.action) + ": click / set_value / type / key / scroll / action / drag");
}

std::expected<Point, ToolError> to_screen(int32_t pid, double x, double y) {
  std::optional<ShotFrame> shot;
  {
    auto& seen = seen_elements();
    std::lock_guard lock(seen.mu);
    if (auto it = seen.by_pid.find(pid); it != seen.by_pid.end()) shot = it->second.shot;
  }
  if (!shot) return fail("按坐标点要先截一张图（look 带 screenshot）");
  if (x < 0 || y < 0 || x > shot->image_width || y > shot->image_height)
    return fail("(" + num(x) + ", " + num(y) + ") 不在图里（图是 " + num(shot->image_width) + "×" +
                num(shot->image_height) + "）");
  return Point{shot->x + x * shot->width / shot->image_width, shot->y + y * shot->height / shot->image_height};
}

std::expected<Point, ToolError> center(const ax::AxRef& e) {
  auto f = ax::frame(e);
  if (!f) return fail("这个元素没有位置，换一个");
  return Point{f->x + f->width / 2, f->y + f->height / 2};
}

std::expected<void, ToolError> click_at(int32_t pid, Button button, uint32_t count, Point at) {
  front(pid);
  return click_in_front(button, count, at);
}

std::expected<void, ToolError> click_in_front(Button button, uint32_t count, Point at) {
  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  std::optional<ev::Point> old;
  if (EventPtr probe{ev::create(src->get())}) old = ev::location(probe.get());
  bool right = button == Button::Right;
  uint32_t down_type = right ? ev::kRightMouseDown : ev::kLeftMouseDown;
  uint32_t up_type = right ? ev::kRightMouseUp : ev::kLeftMouseUp;
  uint32_t number = right ? 1 : 0;
  for (uint32_t i = 1; i <= std::max<uint32_t>(count, 1); ++i) {
    EventPtr down(ev::create_mouse(src->get(), down_type, {at.x, at.y}, number));
    EventPtr up(ev::create_mouse(src->get(), up_type, {at.x, at.y}, number));
    if (!down || !up) return fail("CGEvent");
    ev::set_integer_field(down.get(), ev::kFieldMouseClickState, i);
    ev::set_integer_field(up.get(), ev::kFieldMouseClickState, i);
    ev::post_hid(down.get());
    ev::post_hid(up.get());
  }
  if (old) {
    // Back to where the user left the pointer.
    sleep_for(timings().pointer_restore);
    if (EventPtr move{ev::create_mouse(src->get(), ev::kMouseMoved, *old, 0)}) ev::post_hid(move.get());
  }
  return {};
}

std::expected<void, ToolError> drag(int32_t pid, Point from, Point to) {
  front(pid);
  auto src = new_source();
  if (!src) return std::unexpected(src.error());
  auto post = [&](uint32_t type, Point p) -> bool {
    EventPtr e(ev::create_mouse(src->get(), type, {p.x, p.y}, 0));
    if (!e) return false;
    ev::post_hid(e.get());
    return true;
  };
  if (!post(ev::kLeftMouseDown, from)) return fail("CGEvent");
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    Point p{from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps};
    if (!post(ev::kLeftMouseDragged, p)) return fail("CGEvent");
    sleep_for(timings().drag_step);
  }
  if (!post(ev::kLeftMouseUp, to)) return fail("CGEvent");
  return {};
}

std::expected<void, ToolError> key_to(int32_t pid, std::string_view chord) {
  auto c = keys::chord(chord);
  if (!c) return refuse(c.error());
  if (auto r = cgevent::key(c->key, c->flags, pid); !r) return fail(r.error().text());
  return {};
}

bool sensitive_granted(const std::vector<std::string>& grants) { return has(grants, "computer_use_sensitive"); }

std::expected<void, ToolError> needs_ok(const AppHit& app, std::string_view what,
                                        const std::vector<std::string>& grants) {
  if (sensitive_granted(grants)) return {};
  return std::unexpected(ToolError::refused(RefusalKind::SensitiveAction,
                                            "会在「" + app.name + "」里" + std::string(what) + "，做了收不回"));
}

std::optional<std::string> sensitive_label(const ax::AxRef& e) {
  auto shown = label_of(e);
  if (!shown) shown = ax::value_text(e);
  if (!shown) return std::nullopt;
  std::string lower = util::lower(*shown);
  for (auto w : sensitive_words())
    if (lower.find(w) != std::string::npos) return clip(*shown, 30);
  return std::nullopt;
}

std::string ax_action_name(std::string_view verb) {
  std::string v = util::lower(verb);
  if (v == "press") return "AXPress";
  if (v == "raise") return "AXRaise";
  if (v == "cancel") return "AXCancel";
  if (v == "confirm") return "AXConfirm";
  if (v == "showmenu" || v == "show menu" || v == "menu") return "AXShowMenu";
  if (v == "increment") return "AXIncrement";
  if (v == "decrement") return "AXDecrement";
  if (v == "pick") return "AXPick";
  return std::string(verb);
}

bool is_send_key(std::string_view key) {
  std::string lower = util::lower(key);
  if (lower.ends_with("return") || lower.ends_with("enter")) return true;
  // The chord reader trims and drops empty pieces: "return ", "return+" and
  // "cmd+return+" press Return as well.
  return keys::presses_return(key);
}

}  // namespace tools::cua::state
