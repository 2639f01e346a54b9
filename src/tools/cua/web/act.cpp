// Page actions: one action in a tab by the numbers of its last read, inside
// the page through the actor script or, when asked, as real pointer and key
// input; guarded against passwords and irreversible clicks.
#include "tools/cua/state/act.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "screen_capture/screen_capture.h"
#include "tools/cua/keys.h"
#include "tools/cua/missing_tcc.h"
#include "tools/cua/state/snapshot.h"
#include "tools/cua/text.h"
#include "tools/cua/web/web.h"
#include "util/clock.h"
#include "util/text.h"

namespace tools::cua::web {
namespace {

using json = nlohmann::json;

constexpr std::string_view kReadFirst = "先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）";
constexpr std::string_view kPasswordFill = "password_field: 密码不替用户填——请他自己输入，好了告诉你";
constexpr std::string_view kPasswordEnter = "password_field: 这是登录表单，让用户自己登录";
constexpr std::string_view kUnclearPage =
    "unclear_page: 浏览器窗口里有好几块网页区域（比如旁边开着开发者工具），分不清哪块是这个页面，没有点（不带 real "
    "再试）";

std::unexpected<ToolError> fail(std::string text) { return std::unexpected(failed(std::move(text))); }
std::unexpected<ToolError> refuse(std::string text) {
  return std::unexpected(ToolError::invalid_args(std::move(text)));
}

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string act_script(const json& params) {
  return replace_all(std::string(kPageActScript), "PARAMS", util::dump(params));
}

// The chord a real "key" presses: the page's names of its key as the chord
// reader spells them ("Enter" → "Return", "ArrowDown" → "Down"). Only the
// key, the last piece between plus signs, is renamed, and only as a whole:
// "Kp_Enter" stays the keypad's Enter, a modifier stays as written.
std::string real_chord(const WebAct& a) {
  std::string text = a.key.value_or("");
  std::string_view key;
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    auto piece = text::trim(std::string_view(text).substr(start, plus == std::string::npos ? plus : plus - start));
    if (!piece.empty()) key = piece;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (key.empty()) return text;
  const size_t at = key.data() - text.data(), size = key.size();
  if (key == "Enter") return text.replace(at, size, "Return");
  if (key.starts_with("Arrow")) return text.erase(at, 5);
  return text;
}

// The key chord of a real "key", read; a refusal names the key or modifier
// as the caller wrote it.
std::expected<keys::Chord, ToolError> real_key(const WebAct& a) {
  auto chord = keys::chord(real_chord(a));
  if (chord) return *chord;
  auto as_written = keys::chord(a.key.value_or(""));
  return std::unexpected(ToolError::invalid_args(as_written ? chord.error() : as_written.error()));
}

// Whether a "key" action presses Enter as the browser takes it: in the page
// only the key "Enter" (the actor submits on it); as real input every chord
// of the Return or keypad Enter key, however it is written.
bool presses_enter(const WebAct& a) {
  if (a.action != "key") return false;
  return a.real ? keys::presses_return(real_chord(a)) : a.key == "Enter";
}

// Whether a real "key" presses Space, which runs a focused button.
bool presses_space(const WebAct& a) {
  auto c = keys::chord(real_chord(a));
  return c && c->key == keys::key_code("space");
}

bool sensitive(std::string_view label) {
  std::string lower = util::lower(label);
  for (auto w : state::sensitive_words())
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// The words the actor looks for in the live label of what it would click:
// none when irreversible clicks are granted.
json live_words(const std::vector<std::string>& grants) {
  json words = json::array();
  if (!state::sensitive_granted(grants))
    for (auto w : state::sensitive_words()) words.push_back(w);
  return words;
}

// Runs the actor with these parameters; failures and its "error" answers end
// the call, and so does a live label that asks for the sensitive-action grant.
std::expected<json, ToolError> run_actor(const Browser& b, const Sel& sel, const json& params,
                                         const std::vector<std::string>& grants) {
  auto answer = js_json(b, sel, act_script(params));
  if (!answer) return answer;
  if (auto s = answer->is_object() ? answer->find("sensitive") : answer->end(); s != answer->end() && s->is_string())
    if (auto ok = state::needs_ok(b.app, "点「" + state::clip(s->get_ref<const std::string&>(), 20) + "」", grants);
        !ok)
      return std::unexpected(ok.error());
  return answer;
}

// Roles whose elements hold no page: a walk looking for one passes them by.
bool holds_no_page(std::string_view role) {
  static constexpr std::array<std::string_view, 16> kRoles = {
      "AXToolbar",  "AXMenuBar",     "AXMenu",      "AXButton",   "AXMenuButton",  "AXPopUpButton",
      "AXCheckBox", "AXRadioButton", "AXTextField", "AXTextArea", "AXSearchField", "AXComboBox",
      "AXSlider",   "AXStaticText",  "AXImage",     "AXLink"};
  return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
}

// One area of a browser window that shows web content (AXWebArea) and its
// address (AXURL), when accessibility gives one.
struct WebArea {
  ax::Rect frame;
  std::optional<std::string> url;
};

// The outermost web areas of a browser window: the page's own area, without
// the tab strip, the address bar, the toolbar or the browser's prompts
// around it, and beside it any other (docked developer tools). A frame's
// area inside a page is not looked for. None when accessibility shows none
// within a few hundred elements.
std::vector<WebArea> web_areas(const ax::AxRef& window) {
  constexpr size_t kMaxElements = 400;
  constexpr uint32_t kMaxDepth = 16;
  std::vector<ax::AxRef> level;
  level.push_back(window.clone());
  size_t seen = 0;
  std::vector<WebArea> out;
  for (uint32_t depth = 0; depth < kMaxDepth && !level.empty(); ++depth) {
    std::vector<ax::AxRef> next;
    for (const auto& e : level) {
      for (auto& child : ax::get_children(e)) {
        if (++seen > kMaxElements) return out;
        std::string role = ax::get_string_attr(child, "AXRole").value_or("");
        if (role == "AXWebArea") {
          auto f = ax::frame(child);
          if (f && f->width > 0 && f->height > 0) out.push_back(WebArea{*f, ax::get_url_attr(child, "AXURL")});
        } else if (!holds_no_page(role)) {
          next.push_back(std::move(child));
        }
      }
    }
    level = std::move(next);
  }
  return out;
}

// An address without its fragment: a page scrolled to an anchor is the same document.
std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// Where a real click may land, in screen points: inside the browser's front
// window and, where accessibility shows them, inside the web areas there.
struct ClickBounds {
  std::optional<ax::Rect> window;
  std::vector<WebArea> areas;
};

std::expected<ClickBounds, ToolError> click_bounds(int32_t pid) {
  auto app = ax::app_ref(pid);
  if (!app) {
    if (std::holds_alternative<ax::AxError::NotTrusted>(app.error().v))
      return std::unexpected(failed(std::string(kMissingAccessibility)));
    return std::unexpected(failed(app.error().text()));
  }
  auto window = ax::elem_attr(*app, "AXFocusedWindow");
  if (!window) return ClickBounds{};
  return ClickBounds{ax::frame(*window), web_areas(*window)};
}

// The page's own area among the window's web areas: the only one, else the
// one showing the page's address; none when accessibility shows none. When
// several show it, or none does, which one is the page is not clear.
std::expected<std::optional<ax::Rect>, ToolError> page_area(const std::vector<WebArea>& areas, std::string_view url) {
  if (areas.empty()) return std::nullopt;
  if (areas.size() == 1) return areas[0].frame;
  const WebArea* found = nullptr;
  for (const auto& a : areas) {
    if (!a.url || without_fragment(*a.url) != without_fragment(url)) continue;
    if (found) return fail(std::string(kUnclearPage));
    found = &a;
  }
  if (!found) return fail(std::string(kUnclearPage));
  return found->frame;
}

bool inside(const std::optional<ax::Rect>& r, state::Point p) {
  return r && p.x >= r->x && p.x < r->x + r->width && p.y >= r->y && p.y < r->y + r->height;
}

// Real input reaches whichever app is in front: the browser must be there.
std::expected<void, ToolError> browser_in_front(const Browser& b) {
  if (mac_front_pid() == b.app.pid) return {};
  return fail("not_frontmost: 「" + b.name +
              "」没能切到最前面（最前面是别的 App），real 的点击和按键会落到那个 App 上，没有动（不带 real 再试）");
}

// What accessibility says has the keyboard focus in the browser, where the
// page's own check cannot see (a closed shadow root, another origin's
// frame): a secure text field is a password field.
bool secure_focus(int32_t pid) {
  auto app = ax::app_ref(pid);
  if (!app) return false;
  auto focus = ax::elem_attr(*app, "AXFocusedUIElement");
  if (!focus) return false;
  return ax::get_string_attr(*focus, "AXSubrole") == "AXSecureTextField" ||
         ax::get_string_attr(*focus, "AXRole") == "AXSecureTextField";
}

// The tab a named tab is once it was brought to the front: by ids it is the
// same; by position its window is now the first.
Sel in_front(const Sel& sel) {
  if (const auto* at = sel ? std::get_if<TabAt>(&*sel) : nullptr) return TabAt{1, at->tab};
  return sel;
}

// What real input was sent after: the mark the last check before it left on
// the document it passed, that document's address and origin, and when the
// input began (Unix milliseconds).
struct Sent {
  std::string mark, url, origin;
  uint64_t at_ms = 0;
};

// `read`: the mark of the read whose numbers were checked, or null.
std::expected<Sent, ToolError> real_input(const Browser& b, const Sel& sel, const WebAct& a, const json& read,
                                          const std::vector<std::string>& grants) {
  // The input goes to the tab in front. A tab the call names is marked and
  // brought there; every check below then runs in the tab in front and
  // first looks for that mark, so a browser that left the tab behind gets no
  // input.
  json front = nullptr;
  if (sel) {
    json mark = json::object();
    mark["action"] = "mark";
    mark["front"] = fresh_mark();
    if (auto r = run_actor(b, sel, mark, grants); !r) return std::unexpected(r.error());
    if (auto r = osa(script_bring(b, *sel), "", timings().page_limit); !r) return std::unexpected(r.error());
    front = mark["front"];
  }
  // The browser comes to the front first: each check below is then the last
  // thing before the input it lets through, not a front's settle earlier.
  state::front(b.app.pid);
  if (auto r = browser_in_front(b); !r) return std::unexpected(r.error());
  Sent sent{fresh_mark(), "", "", 0};
  auto passed = [&](const json& answer) {
    sent.url = text_at(answer, "url");
    sent.origin = text_at(answer, "origin");
  };
  const bool edits = a.action == "key" && keys::edits_text(real_chord(a));
  if (a.index) {
    auto bounds = click_bounds(b.app.pid);
    if (!bounds) return std::unexpected(bounds.error());
    json params = json::object();
    params["action"] = "rect";
    params["n"] = *a.index;
    params["read"] = read;
    params["words"] = live_words(grants);
    params["front"] = front;
    params["input"] = sent.mark;
    params["edits"] = edits;
    auto at = run_actor(b, std::nullopt, params, grants);
    if (!at) return std::unexpected(at.error());
    state::Point point{number_at(*at, "x", 0), number_at(*at, "y", 0)};
    // The point is the page's own answer: one outside the browser's window
    // would click whatever lies there, another app's window included, and
    // one outside the page the browser's own controls.
    auto where = [&] { return " (" + util::shortest_decimal(point.x) + ", " + util::shortest_decimal(point.y) + ") "; };
    if (!inside(bounds->window, point))
      return fail("outside_window: 页面报的位置" + where() +
                  "不在浏览器窗口里，没有点（不带 real 再试，或先 read 一下）");
    auto page = page_area(bounds->areas, text_at(*at, "url"));
    if (!page) return std::unexpected(page.error());
    if (*page && !inside(*page, point))
      return fail("outside_page: 页面报的位置" + where() + "不在网页区域里，没有点（不带 real 再试，或先 read 一下）");
    // Only a point the page found its element at is clicked.
    if (flag_at(*at, "covered") != false)
      return fail("covered: 编号 [" + std::to_string(*a.index) +
                  "] 的元素上面盖着别的东西，real 的点击会点到那上面，没有点（不带 real 再试，或先 read 一下）");
    passed(*at);
    if (auto r = browser_in_front(b); !r) return std::unexpected(r.error());
    sent.at_ms = util::unix_ms();
    if (auto r = state::click_in_front(state::Button::Left, 1, point); !r) return std::unexpected(r.error());
  }
  if (a.action == "key") {
    // Last before the key: the page is asked whether it is still the one
    // read (and the one named), and whether the key may be pressed where the
    // focus is now: Enter on a login form, a key that types into a password
    // field or a place the check cannot read, a key that runs an
    // irreversible control.
    const bool enter = presses_enter(a);
    json params = json::object();
    params["action"] = "check";
    params["n"] = a.index ? json(*a.index) : json(nullptr);
    params["key"] = opt_text(a.key);
    params["enter"] = enter;
    params["space"] = presses_space(a);
    params["edits"] = edits;
    params["read"] = read;
    params["front"] = front;
    params["words"] = live_words(grants);
    params["input"] = sent.mark;
    auto ok = run_actor(b, std::nullopt, params, grants);
    if (!ok) return std::unexpected(ok.error());
    passed(*ok);
    // Where accessibility shows the focus, it sees into what the page's
    // check cannot.
    if ((enter || edits) && secure_focus(b.app.pid)) return fail(std::string(enter ? kPasswordEnter : kPasswordFill));
    if (auto r = browser_in_front(b); !r) return std::unexpected(r.error());
    if (!sent.at_ms) sent.at_ms = util::unix_ms();
    if (auto r = state::key_to(b.app.pid, real_chord(a)); !r) return std::unexpected(r.error());
  }
  return sent;
}

// After real input: the document in front must be the one checked last
// before it, or one the input itself led to (it came to the front after the
// input, from that page). Otherwise the page in front changed between the
// check and the input (it went back in history, for one), and the input
// went to whatever was in front then.
std::expected<void, ToolError> confirm_landing(const Browser& b, const Sent& sent) {
  json params = json::object();
  params["action"] = "after";
  params["input"] = sent.mark;
  auto now = js_json(b, std::nullopt, act_script(params));
  if (!now) return std::unexpected(now.error());
  if (flag_at(*now, "mine") == true) return {};
  // A referrer is the page's address without its fragment, or across
  // origins its origin alone.
  std::string referrer = text_at(*now, "referrer");
  bool from_checked = !referrer.empty() && (referrer == without_fragment(sent.url) || referrer == sent.origin + "/");
  if (from_checked && number_at(*now, "began", 0) > static_cast<double>(sent.at_ms)) return {};
  return fail("page_changed: real 的输入发出时，最前面已经不是检查过的页面，点击或按键可能落在了 " +
              state::clip(text_at(*now, "url"), 120) + " 上（先 read 一下看看，别当作已经做完）");
}

std::expected<ActDone, ToolError> open(const Browser& b, const Sel& sel, const WebAct& a) {
  std::string url = a.url.value_or("");
  std::string did = "打开 " + state::clip(url, 40);
  state::note_using(b.name, did);
  std::string lower = util::ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return refuse("open 要 http(s):// 开头的网址");
  // The address reaches osascript's argument vector, where a NUL would cut it short.
  if (url.find('\0') != std::string::npos) return refuse("open 的网址里不能有 NUL 字符");
  const auto& t = timings();
  Sel loaded = sel;
  if (a.new_tab) {
    auto answer = osa(script_open_new(b), url, t.page_limit);
    if (!answer) return std::unexpected(answer.error());
    loaded = parse_sel(b.dialect, *answer);
    if (!loaded) return fail("新标签页没开出来：" + state::clip(*answer, 80));
  } else {
    auto answer = osa(script_open_here(b, sel), url, t.page_limit);
    if (!answer) return std::unexpected(answer.error());
    if (!sel) {
      auto front = osa(script_front(b), "", t.front_limit);
      if (!front) return std::unexpected(front.error());
      loaded = parse_sel(b.dialect, *front);
      if (!loaded) return fail("没找到当前标签页");
    }
  }
  auto page = settle(b, loaded);
  if (!page) return std::unexpected(page.error());
  // The loaded tab is now the front tab: a call naming no tab goes by this
  // read too (its mark then catches a switch to another tab).
  if (a.new_tab || !sel) {
    auto& numbered = numbered_pages();
    std::lock_guard lock(numbered.mu);
    if (auto it = numbered.by_tab.find(numbered_key(b, loaded)); it != numbered.by_tab.end())
      numbered.by_tab[numbered_key(b, std::nullopt)] = it->second;
  }
  return ActDone{std::move(did), std::move(*page), std::move(loaded)};
}

}  // namespace

WebAct web_act(const args::WebWire& w) {
  WebAct a;
  a.action = util::lower(w.action.value_or(""));
  a.index = w.index;
  a.text = w.text;
  a.key = w.key;
  a.direction = w.direction;
  a.pages = w.pages;
  a.url = w.url;
  a.new_tab = w.new_tab;
  a.real = w.real;
  return a;
}

std::expected<ActDone, ToolError> act(const Browser& b, const Sel& sel, const WebAct& a,
                                      const std::vector<std::string>& grants) {
  // 1. The tab's numbers from its last read.
  NumberedPage last;
  bool was_read = false;
  {
    auto& numbered = numbered_pages();
    std::lock_guard lock(numbered.mu);
    if (auto it = numbered.by_tab.find(numbered_key(b, sel)); it != numbered.by_tab.end()) {
      last = it->second;
      was_read = true;
    }
  }
  const std::vector<PageItem>& items = last.items;
  // An action that goes by these numbers (a target, or Enter's check for a
  // password field) runs only in the document they were read from. Enter
  // with no read at all is refused by the page when it would go to a form.
  const bool enter = presses_enter(a);
  bool by_numbers = a.index || enter;
  json read_mark = was_read && by_numbers ? json(last.read) : json(nullptr);
  // 2. The target.
  const PageItem* target = nullptr;
  std::string label;
  if (a.index) {
    if (*a.index < items.size()) {
      target = &items[*a.index];
      label = state::clip(target->text, 20);
    } else if (a.action != "scroll" || !was_read) {  // numbers of no read are never acted on
      return fail(std::string(kReadFirst));
    }
  }
  // 3. Checks, then what will be reported as done.
  auto click_did = [&] { return "点「" + label + "」"; };
  // Any real click on an element passes the sensitive-word check, whatever the action.
  auto check_click = [&]() -> std::expected<void, ToolError> {
    if (sensitive(label)) return state::needs_ok(b.app, click_did(), grants);
    return {};
  };
  std::string did;
  if (a.action == "open") {
    return open(b, sel, a);
  } else if (a.action == "click") {
    if (!a.index) return refuse("click 要 index");
    if (auto ok = check_click(); !ok) return std::unexpected(ok.error());
    did = label.empty() ? "点 [" + std::to_string(*a.index) + "]" : click_did();
  } else if (a.action == "fill") {
    if (!a.index) return refuse("fill 要 index");
    if (target && target->type == "password") return fail(std::string(kPasswordFill));
    did = "填「" + state::clip(a.text.value_or(""), 20) + "」";
  } else if (a.action == "key") {
    if (enter) {
      if (last.password) return fail(std::string(kPasswordEnter));
      for (const auto& item : items)
        if (item.type == "password") return fail(std::string(kPasswordEnter));
    }
    if (a.real) {
      if (auto chord = real_key(a); !chord) return std::unexpected(chord.error());
      // A real key at a password field's number would type into it.
      if (target && target->type == "password" && keys::edits_text(real_chord(a)))
        return fail(std::string(kPasswordFill));
      if (a.index)
        if (auto ok = check_click(); !ok) return std::unexpected(ok.error());
    }
    did = "按 " + a.key.value_or("");
  } else if (a.action == "scroll") {
    did = std::string("往") + (a.direction == "up" ? "上" : "下") + "翻";
  } else if (a.action == "back") {
    did = "后退";
  } else {
    return refuse("action " + util::quoted(a.action) + ": open / click / fill / key / scroll / back");
  }
  // 4. The marker.
  state::note_using(b.name, did);
  // 5. The action.
  Sel acted = sel;
  std::optional<Sent> sent;
  if (a.real && (a.action == "click" || a.action == "key")) {
    auto r = real_input(b, sel, a, read_mark, grants);
    if (!r) return std::unexpected(r.error());
    sent = std::move(*r);
    acted = in_front(sel);
  } else {
    json params = json::object();
    params["action"] = a.action;
    params["n"] = a.index ? json(*a.index) : json(nullptr);
    params["text"] = opt_text(a.text);
    params["key"] = opt_text(a.key);
    params["direction"] = opt_text(a.direction);
    params["pages"] = a.pages && std::isfinite(*a.pages) ? json(*a.pages) : json(nullptr);
    params["read"] = read_mark;
    if (a.action == "key") params["enter"] = enter;
    if (a.action == "click" || a.action == "key") params["words"] = live_words(grants);
    if (auto r = run_actor(b, sel, params, grants); !r) return std::unexpected(r.error());
  }
  // 6. The page once it has settled; after real input, once what the input
  // set off has loaded, the page in front first tells where the input went.
  await_loaded(b, acted);
  if (sent)
    if (auto ok = confirm_landing(b, *sent); !ok) return std::unexpected(ok.error());
  auto page = read(b, acted);
  if (!page) return std::unexpected(page.error());
  return ActDone{std::move(did), std::move(*page), std::move(acted)};
}

ToolResult act_work(const args::WebWire& wire, const std::vector<std::string>& grants) {
  auto b = pick(wire.browser);
  if (!b) return std::unexpected(b.error());
  auto done = act(*b, sel_from(wire), web_act(wire), grants);
  if (!done) return std::unexpected(done.error());
  json out = json::object();
  out["browser"] = b->name;
  out["did"] = std::move(done->did);
  out["page"] = std::move(done->page);
  if (done->tab) out["tab"] = tab_json(*done->tab);
  return out;
}

}  // namespace tools::cua::web
