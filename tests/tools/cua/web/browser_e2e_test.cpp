// The three browser tools end to end: the agent's scripts go to the
// osascript stand-in, which runs them in a real headless Chromium on pages
// from a loopback server, once in the Chromium dialect (Google Chrome) and
// once in the Safari dialect.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "screen_capture/screen_capture.h"
#include "support/proc_watch.h"
#include "tools/cua/cgevent.h"
#include "tools/cua/web/web_world.h"

namespace {

using namespace webtest;

class Browser : public BrowserTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool safari() const { return GetParam() == "safari"; }
  std::string app() const { return safari() ? "Safari" : "Google Chrome"; }

  void SetUp() override {
    BrowserTest::SetUp();
    apply(safari() ? kSafariPid : kChromePid);
  }

  json args(json a = json::object()) {
    a["browser"] = GetParam();
    return a;
  }
  Outcome read(json a = json::object()) { return web_call("mac:web_read", args(std::move(a))); }
  Outcome act(json a, json grants = json::array({"computer_use"})) {
    return web_call("mac:web_act", args(std::move(a)), std::move(grants));
  }
  std::string page_of(const Outcome& o) {
    EXPECT_TRUE(o.ok) << describe(o);
    return o.ok ? shown(o.result["page"].get<std::string>()) : std::string();
  }
  // Reads until the page shows `text` (a navigation may still be under way).
  std::string read_until(const std::string& text, json a = json::object()) {
    std::string last;
    wait_until([&] {
      auto o = read(a);
      last = o.ok ? shown(o.result["page"].get<std::string>()) : describe(o);
      return last.find(text) != std::string::npos;
    });
    return last;
  }
  static std::string golden(const std::string& name) {
    auto p = std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/web/pages" / (name + ".txt");
    std::string text = testsupport::read_file(p);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The golden with the browser's name in the header; VORNIK_UPDATE_GOLDENS=1 writes it from `page`.
  std::string golden_for(const std::string& name, const std::string& page) {
    auto p = std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/web/pages" / (name + ".txt");
    if (const char* u = std::getenv("VORNIK_UPDATE_GOLDENS"); u && std::string(u) == "1" && page.starts_with(app()))
      testsupport::write_file(p, "APP" + page.substr(app().size()) + "\n");
    std::string text = golden(name);
    return text.starts_with("APP") ? app() + text.substr(3) : text;
  }
  // The key codes posted to the browser so far, down and up.
  std::vector<uint16_t> keys_posted() const {
    std::vector<uint16_t> keys;
    for (const auto& e : platform::sim::posted_events())
      if (e.pid == (safari() ? kSafariPid : kChromePid) && e.keycode) keys.push_back(*e.keycode);
    return keys;
  }
  // A real Enter, in each of these spellings, is refused as on a login form:
  // no key is posted and no form sent. A real Tab still goes.
  void expect_no_enter_but_tab(const std::vector<std::string>& enters) {
    platform::sim::clear_posted_events();
    for (const auto& key : enters)
      EXPECT_EQ(act({{"action", "key"}, {"key", key}, {"real", true}}).error,
                "password_field: 这是登录表单，让用户自己登录")
          << key;
    EXPECT_TRUE(platform::sim::posted_events().empty());
    for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
    auto o = act({{"action", "key"}, {"key", "Tab"}, {"real", true}});
    ASSERT_TRUE(o.ok) << describe(o);
    EXPECT_EQ(keys_posted(), (std::vector<uint16_t>{48, 48}));
  }
  // Tab `i` of the tab list as the selection a call names it by.
  json listed(size_t i) {
    auto o = web_call("mac:web_tabs", args());
    EXPECT_TRUE(o.ok) << describe(o);
    if (!o.ok || i >= o.result["tabs"].size()) return json::object();
    json sel = o.result["tabs"][i];
    for (const char* k : {"active", "title", "url"}) sel.erase(k);
    return sel;
  }
  // The search page, read, "kittens" in its field and the focus there.
  void search_focused() {
    open_windows({{"search.html"}});
    ASSERT_TRUE(read().ok);
    auto b = web::pick(GetParam());
    ASSERT_TRUE(b);
    ASSERT_EQ(web::js(*b, std::nullopt,
                      "document.querySelector('[name=q]').value = 'kittens'; "
                      "document.querySelector('[name=q]').focus(); 'ok'")
                  .value_or("failed"),
              "ok");
  }
  // The status line of the tab in front.
  std::string front_status() {
    auto b = web::pick(GetParam());
    return b ? web::js(*b, std::nullopt, "document.getElementById('status').textContent").value_or("failed") : "failed";
  }
  // Delivers the one real input posted and waits until the tab in front shows it took it.
  bool lands(const std::string& status) {
    EXPECT_EQ(deliver_posted(), 1u);
    return wait_until([&] { return front_status() == status; });
  }
  // The status line of the tab whose title is `title`.
  std::string status_in(const std::string& title) {
    return in_tab(title, "document.getElementById('status').textContent");
  }
  // What a script answers in the tab whose title is `title`.
  std::string in_tab(const std::string& title, const std::string& script) {
    auto o = web_call("mac:web_tabs", args());
    for (const auto& t : o.ok ? o.result["tabs"] : json::array()) {
      if (t["title"] != title) continue;
      web::Sel sel = t.contains("tab_id") ? web::Sel(web::TabId{t["window_id"], t["tab_id"]})
                                          : web::Sel(web::TabWinId{t["window_id"], t["tab"]});
      auto b = web::pick(GetParam());
      if (!b) return describe(outcome(tools::to_dispatched("mac:web_tabs", std::unexpected(b.error()))));
      return web::js(*b, sel, script).value_or("failed");
    }
    return "no tab " + title;
  }
  // The selection key the tool results use for a tab.
  std::string tab_keys(const json& tab) const {
    std::string out;
    for (auto& [k, v] : tab.items()) out += k + " ";
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, Browser, ::testing::Values("chrome", "safari"));

TEST_P(Browser, TabsAcrossWindows) {
  open_windows({{"form.html", "links.html"}, {"long.html"}});
  auto o = web_call("mac:web_tabs", args());
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["browser"], app());
  auto& tabs = o.result["tabs"];
  ASSERT_EQ(tabs.size(), 3u) << tabs.dump();
  std::vector<std::string> titles;
  for (auto& t : tabs) titles.push_back(t["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Sign up", "Links", "Long"}));
  EXPECT_EQ(tabs[0]["active"], true);
  EXPECT_EQ(tabs[1]["active"], false);
  EXPECT_EQ(tabs[2]["active"], true);
  EXPECT_EQ(shown(tabs[1]["url"]), "{base}/links.html");
  EXPECT_EQ(tabs[0]["window_id"], tabs[1]["window_id"]);
  EXPECT_NE(tabs[0]["window_id"], tabs[2]["window_id"]);
  if (safari()) {
    EXPECT_EQ(tab_keys(tabs[1]), "active tab title url window_id ");
    EXPECT_EQ(tabs[1]["tab"], 2);
  } else {
    EXPECT_EQ(tab_keys(tabs[1]), "active tab_id title url window_id ");
    EXPECT_NE(tabs[0]["tab_id"], tabs[1]["tab_id"]);
  }
  // A tab the list named reads as that tab.
  json sel = tabs[1];
  sel.erase("active");
  sel.erase("title");
  sel.erase("url");
  auto r = read(sel);
  EXPECT_TRUE(page_of(r).starts_with(app() + " · 「Links」")) << page_of(r);
  // The tab list writes no marker; a read does.
  auto note_after = note();
  EXPECT_EQ(note_after["what"], "在看网页");
  EXPECT_EQ(note_after["app"], app());

  open_windows({});
  o = web_call("mac:web_tabs", args());
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["tabs"], json::array());
  EXPECT_EQ(read().error, "no_window: 浏览器没有打开的窗口（用 open 打开一个网址）");
}

TEST_P(Browser, TabListStopsAtSixty) {
  // 61 tabs, the first and the last a page: the list keeps the first 60, in order.
  std::vector<std::string> many(61, "about:blank");
  many.front() = "links.html";
  many.back() = "done.html";
  open_windows({many});
  auto o = web_call("mac:web_tabs", args());
  ASSERT_TRUE(o.ok) << describe(o);
  auto& tabs = o.result["tabs"];
  ASSERT_EQ(tabs.size(), 60u);
  EXPECT_EQ(tabs.front()["title"], "Links");
  EXPECT_EQ(shown(tabs.back()["url"]), "about:blank");
}

TEST_P(Browser, ReadsAFormPage) {
  open_windows({{"form.html"}});
  auto o = read();
  std::string page = page_of(o);
  EXPECT_EQ(page, golden_for("form", page));
  EXPECT_EQ(o.result["browser"], app());
  // The numbers are stored under the front tab's key.
  auto& n = web::numbered_pages();
  std::lock_guard lock(n.mu);
  ASSERT_EQ(n.by_tab.count(app() + ":None"), 1u);
  auto& items = n.by_tab[app() + ":None"].items;
  ASSERT_GE(items.size(), 6u);
  EXPECT_EQ(items[4], (web::PageItem{"input", "password", ""}));
}

TEST_P(Browser, ReadingLimitsAndOddPages) {
  open_windows({{"many.html?n=300"}});
  std::string page = page_of(read());
  EXPECT_NE(page.find("\n[219] button \"B219\"\n"), std::string::npos);
  EXPECT_EQ(page.find("[220]"), std::string::npos);
  // The next read numbers from 0 again.
  page = page_of(read());
  EXPECT_NE(page.find("\n[0] button \"B0\"\n"), std::string::npos);
  EXPECT_EQ(page.find("[220]"), std::string::npos);

  // An emoji at the cut is dropped whole, in the element's text and in the page text.
  open_windows({{"emoji.html"}});
  page = page_of(read());
  EXPECT_NE(page.find("\n[0] button \"" + std::string(79, 'x') + "\"\n"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("yyy")) << page.substr(page.size() - 40);
  EXPECT_EQ(page.find("\xEF\xBF\xBD"), std::string::npos);

  // A window without height: no position line.
  open_windows({{"zero.html"}});
  EXPECT_EQ(page_of(read()), app() + " · 「Zero」 {base}/zero.html\n── 页面文字 ──\nA page in a window without height");
}

TEST_P(Browser, FillSelectEditClick) {
  open_windows({{"form.html"}});
  ASSERT_TRUE(read().ok);
  struct Step {
    json args;
    std::string did;
    std::string shows;  // a line of the page afterwards
  };
  std::vector<Step> steps = {
      {{{"action", "fill"}, {"index", 3}, {"text", "hello"}},
       "填「hello」",
       "\n[3] input:email (提示「Email」) = \"hello\""},
      {{{"action", "fill"}, {"index", 7}, {"text", "Team"}},
       "填「Team」",
       "\n[7] select \"Free Pro Team\" = \"Team\" 选项：Free / Pro / Team"},
      {{{"action", "fill"}, {"index", 7}, {"text", "f"}}, "填「f」", "\n[7] select \"Free Pro Team\" = \"Free\""},
      {{{"action", "fill"}, {"index", 8}, {"text", "Line one"}}, "填「Line one」", "\n[8] textarea = \"Line one\""},
      {{{"action", "fill"}, {"index", 12}, {"text", "new note"}},
       "填「new note」",
       "\n[12] div \"new note\" (editable)"},
      {{{"action", "click"}, {"index", 6}}, "点 [6]", "\n[6] input:checkbox [已选]"},
      {{{"action", "CLICK"}, {"index", 9}}, "点「Save」", "\nsaved hello"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    auto o = act(s.args);
    ASSERT_TRUE(o.ok) << describe(o);
    EXPECT_EQ(o.result["did"], s.did);
    EXPECT_EQ(o.result["browser"], app());
    EXPECT_FALSE(o.result.contains("tab"));
    std::string page = page_of(o);
    EXPECT_NE(page.find(s.shows), std::string::npos) << page;
    EXPECT_EQ(note()["what"], s.did);
  }
  auto o = act({{"action", "fill"}, {"index", 7}, {"text", "Gold"}});
  EXPECT_EQ(o.error, "no_option: 没有这个选项");
}

TEST_P(Browser, Guards) {
  open_windows({{"form.html"}});
  ASSERT_TRUE(read().ok);
  // Passwords.
  EXPECT_EQ(act({{"action", "fill"}, {"index", 4}, {"text", "x"}}).error,
            "password_field: 密码不替用户填——请他自己输入，好了告诉你");
  EXPECT_EQ(act({{"action", "key"}, {"index", 3}, {"key", "Enter"}}).error,
            "password_field: 这是登录表单，让用户自己登录");
  // An irreversible click asks for its own grant, also through real input.
  const std::string ask = "asks computer_use_sensitive: 会在「" + app() + "」里点「Delete account」，做了收不回";
  size_t before = calls().size();
  EXPECT_EQ(describe(act({{"action", "click"}, {"index", 11}})), ask);
  EXPECT_EQ(describe(act({{"action", "key"}, {"index", 11}, {"key", "a"}, {"real", true}})), ask);
  EXPECT_EQ(describe(act({{"action", "click"}, {"index", 11}, {"real", true}})), ask);
  EXPECT_EQ(describe(act({{"action", "click"}})), "invalid_args: click 要 index");
  EXPECT_EQ(describe(act({{"action", "fill"}, {"text", "x"}})), "invalid_args: fill 要 index");
  EXPECT_EQ(calls().size(), before) << "a refused action reached the browser";
  EXPECT_TRUE(platform::sim::posted_events().empty());
  auto o = act({{"action", "click"}, {"index", 11}}, json::array({"computer_use", "computer_use_sensitive"}));
  EXPECT_NE(page_of(o).find("\ndeleted"), std::string::npos);
  EXPECT_EQ(o.result["did"], "点「Delete account」");
}

TEST_P(Browser, StaleNumbers) {
  const std::string read_first = "先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）";
  open_windows({{"many.html?n=300"}});
  ASSERT_TRUE(read().ok);
  // The same tab, addressed by its ids, loads a shorter page: the front tab's numbers are now stale.
  auto tabs = web_call("mac:web_tabs", args());
  ASSERT_TRUE(tabs.ok);
  json sel = tabs.result["tabs"][0];
  sel.erase("active");
  sel.erase("title");
  sel.erase("url");
  json open = sel;
  open.update({{"action", "open"}, {"url", page("many.html?n=5")}, {"new_tab", false}});
  ASSERT_TRUE(act(open).ok);
  EXPECT_EQ(act({{"action", "click"}, {"index", 100}}).error, read_first);
  EXPECT_EQ(act({{"action", "click"}, {"index", 220}}).error, read_first);
  EXPECT_EQ(act({{"action", "scroll"}, {"index", 300}}).error, read_first);
  // In the page that was read, an element gone since is the page's to report.
  ASSERT_TRUE(read().ok);
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  auto removed =
      web::js(*b, std::nullopt, "document.querySelectorAll('button').forEach((e, i) => i > 1 && e.remove()); 'ok'");
  ASSERT_EQ(removed.value_or("failed"), "ok");
  EXPECT_EQ(act({{"action", "click"}, {"index", 3}}).error,
            "no_element: 没有编号 [3]（页面变了：先 read 一下，用新编号）");
  // Scrolling goes on without a known number and the page reports it.
  EXPECT_EQ(act({{"action", "scroll"}, {"index", 300}}).error,
            "no_element: 没有编号 [300]（页面变了：先 read 一下，用新编号）");
}

// The numbers of one page never guard an action on another. After a read of
// the front tab, a page comes to the front tab: opened by the agent in a new
// tab or in the front tab itself, whose read then guards the front tab; or
// loaded by the page itself, while the front tab's numbers still name the old
// page's harmless buttons (3, 4 and 11 are the form's email field, password
// field and "Delete account").
TEST_P(Browser, NumbersOfAnotherPageAreNeverUsed) {
  const std::string read_first = "先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）";
  const std::string ask = "asks computer_use_sensitive: 会在「" + app() + "」里点「Delete account」，做了收不回";
  const std::string no_fill = "password_field: 密码不替用户填——请他自己输入，好了告诉你";
  const std::string login_form = "password_field: 这是登录表单，让用户自己登录";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  for (std::string how : {"opened in a new tab", "opened in the front tab", "loaded by the page"}) {
    SCOPED_TRACE(how);
    open_windows({{"many.html?n=20"}});
    ASSERT_TRUE(read().ok);
    bool by_page = how == "loaded by the page";
    if (by_page) {
      ASSERT_EQ(web::js(*b, std::nullopt, "location.href = '/form.html'; 'ok'").value_or("failed"), "ok");
      ASSERT_TRUE(wait_until([&] { return web::js(*b, std::nullopt, "document.title").value_or("") == "Sign up"; }));
    } else {
      auto o = act({{"action", "open"}, {"url", page("form.html")}, {"new_tab", how == "opened in a new tab"}});
      ASSERT_TRUE(o.ok) << describe(o);
    }
    ASSERT_EQ(web::js(*b, std::nullopt, "document.title").value_or("failed"), "Sign up");
    platform::sim::clear_posted_events();
    EXPECT_EQ(describe(act({{"action", "click"}, {"index", 11}})), by_page ? read_first : ask);
    EXPECT_EQ(describe(act({{"action", "click"}, {"index", 11}, {"real", true}})), by_page ? read_first : ask);
    EXPECT_EQ(act({{"action", "fill"}, {"index", 4}, {"text", "x"}}).error, by_page ? read_first : no_fill);
    EXPECT_EQ(act({{"action", "key"}, {"index", 3}, {"key", "Enter"}}).error, by_page ? read_first : login_form);
    EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}, {"real", true}}).error, by_page ? read_first : login_form);
    EXPECT_TRUE(platform::sim::posted_events().empty());
    // Nothing was deleted, typed or sent.
    auto form = web::js(*b, std::nullopt,
                        "document.getElementById('status').textContent + ' ' + "
                        "document.querySelector('[name=pw]').value + ' ' + location.pathname");
    EXPECT_EQ(form.value_or("failed"), "ready hunter2 /form.html");
    for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
    // A read of the front tab puts the guards on this page.
    ASSERT_TRUE(read().ok);
    EXPECT_EQ(describe(act({{"action", "click"}, {"index", 11}})), ask);
    EXPECT_EQ(act({{"action", "fill"}, {"index", 4}, {"text", "x"}}).error, no_fill);
    EXPECT_EQ(act({{"action", "key"}, {"index", 3}, {"key", "Enter"}}).error, login_form);
  }
}

// A fresh agent opens a login page (email field focused, password filled)
// and presses Enter naming no tab: what "open" read guards the front tab
// too, so nothing is sent, in a new tab and in the same tab.
TEST_P(Browser, EnterAfterOpenNamingNoTab) {
  const std::string login_form = "password_field: 这是登录表单，让用户自己登录";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  for (bool new_tab : {true, false}) {
    SCOPED_TRACE(new_tab ? "opened in a new tab" : "opened in the front tab");
    open_windows({{"links.html"}});
    forget_numbered();
    auto o = act({{"action", "open"}, {"url", page("login.html")}, {"new_tab", new_tab}});
    ASSERT_TRUE(o.ok) << describe(o);
    platform::sim::clear_posted_events();
    EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}}).error, login_form);
    EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}, {"real", true}}).error, login_form);
    EXPECT_TRUE(platform::sim::posted_events().empty());
    auto form = web::js(*b, std::nullopt, "document.querySelector('[name=pw]').value + ' ' + location.pathname");
    EXPECT_EQ(form.value_or("failed"), "hunter2 /login.html");
    for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
  }
}

// A login form takes no Enter, however the key is written and wherever its
// password field sits: in the page, in a web component's open shadow root,
// in a same-origin frame; there when the page was read, or arriving after
// the read ("late"), when only the page's own check right before the key
// sees it; or in a closed shadow root no script of the page can open, as a
// form's own control, with the focus on the page's email field or in the
// closed root, or with the whole form in it. Another key still goes.
TEST_P(Browser, NoEnterReachesALoginForm) {
  const std::string login_form = "password_field: 这是登录表单，让用户自己登录";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  const std::string frame_doc = "document.getElementById('login').contentDocument";
  const std::string form_value = "new FormData(document.querySelector('form')).get('pw')";
  struct Case {
    std::string page;
    std::string password;      // the password field's value, read from the top document
    std::optional<int> email;  // the email field's number, when the page numbers it
  };
  const std::vector<Case> cases = {
      {"login.html", "document.querySelector('[name=pw]').value", 0},
      {"shadow.html", "document.querySelector('pw-field').shadowRoot.querySelector('input').value", 0},
      {"shadow.html?late", "document.querySelector('pw-field').shadowRoot.querySelector('input').value", 0},
      {"framed.html", frame_doc + ".querySelector('[name=pw]').value", std::nullopt},
      {"framed.html?late", frame_doc + ".querySelector('[name=pw]').value", std::nullopt},
      {"shadow.html?closed", form_value, 0},
      {"shadow.html?closed&focus=pw", form_value, 0},
      {"closed.html", "peek()", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    open_windows({{c.page}});
    ASSERT_TRUE(read().ok);
    if (c.page.ends_with("?late")) ASSERT_EQ(web::js(*b, std::nullopt, "arrive(); 'ok'").value_or("failed"), "ok");
    ASSERT_TRUE(wait_until([&] { return web::js(*b, std::nullopt, c.password).value_or("") == "hunter2"; }));
    if (c.page.starts_with("framed.html"))  // the user is in the frame's form
      ASSERT_EQ(
          web::js(*b, std::nullopt, frame_doc + ".querySelector('[name=email]').focus(); 'ok'").value_or("failed"),
          "ok");
    platform::sim::clear_posted_events();
    json in_page = {{"action", "key"}, {"key", "Enter"}};
    if (c.email) in_page["index"] = *c.email;
    EXPECT_EQ(act(in_page).error, login_form);
    expect_no_enter_but_tab({"Enter", "Return", "enter", "ENTER", "cmd+Return", "kp_enter"});
    EXPECT_EQ(web::js(*b, std::nullopt, c.password).value_or("failed"), "hunter2");
  }
}

// Without any read of the tab, numbers are never acted on and Enter is not
// pressed on a form (here a search field the user focused); elsewhere Enter
// still goes.
TEST_P(Browser, NoReadNoNumbersNoEnterOnAForm) {
  const std::string read_first = "先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  open_windows({{"search.html"}});
  ASSERT_EQ(web::js(*b, std::nullopt,
                    "document.querySelector('[name=q]').value = 'kittens'; "
                    "document.querySelector('[name=q]').focus(); 'ok'")
                .value_or("failed"),
            "ok");
  size_t before = calls().size();
  for (json a : {json{{"action", "click"}, {"index", 1}}, json{{"action", "fill"}, {"index", 0}, {"text", "x"}},
                 json{{"action", "scroll"}, {"index", 0}}, json{{"action", "key"}, {"index", 0}, {"key", "Enter"}}})
    EXPECT_EQ(act(a).error, read_first) << a;
  EXPECT_EQ(calls().size(), before) << "reached the page";
  EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}}).error, read_first);
  EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}, {"real", true}}).error, read_first);
  EXPECT_TRUE(platform::sim::posted_events().empty());
  EXPECT_EQ(web::js(*b, std::nullopt, "location.pathname").value_or("failed"), "/search.html");
  for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
  // The same form in a same-origin frame, the user's focus in it; Enter also as the Return key.
  open_windows({{"framed.html?frame=/search.html"}});
  ASSERT_EQ(web::js(*b, std::nullopt,
                    "document.getElementById('login').contentDocument.querySelector('[name=q]').focus(); 'ok'")
                .value_or("failed"),
            "ok");
  EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}}).error, read_first);
  EXPECT_EQ(act({{"action", "key"}, {"key", "Return"}, {"real", true}}).error, read_first);
  EXPECT_TRUE(platform::sim::posted_events().empty());
  for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;

  open_windows({{"links.html"}});
  forget_numbered();
  auto o = act({{"action", "key"}, {"key", "Enter"}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "按 Enter");
}

// A single-page app reuses its elements after a read: the field numbered as
// text is now a password field, the button numbered "Save draft" now says
// "Delete account". The guards judge them as they are now.
TEST_P(Browser, GuardsJudgeTheLiveElement) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  open_windows({{"reused.html"}});
  std::string before = page_of(read());
  ASSERT_NE(before.find("\n[0] input:text = \"\""), std::string::npos) << before;
  ASSERT_NE(before.find("\n[1] button \"Save draft\""), std::string::npos) << before;
  ASSERT_EQ(web::js(*b, std::nullopt, "reuse(); 'ok'").value_or("failed"), "ok");
  platform::sim::clear_posted_events();
  const std::string ask = "asks computer_use_sensitive: 会在「" + app() + "」里点「Delete account」，做了收不回";
  EXPECT_EQ(act({{"action", "fill"}, {"index", 0}, {"text", "typed"}}).error,
            "password_field: 密码不替用户填——请他自己输入，好了告诉你");
  EXPECT_EQ(describe(act({{"action", "click"}, {"index", 1}})), ask);
  EXPECT_EQ(describe(act({{"action", "click"}, {"index", 1}, {"real", true}})), ask);
  EXPECT_EQ(describe(act({{"action", "key"}, {"index", 1}, {"key", "a"}, {"real", true}})), ask);
  EXPECT_EQ(act({{"action", "key"}, {"index", 0}, {"key", "Enter"}}).error,
            "password_field: 这是登录表单，让用户自己登录");
  EXPECT_EQ(act({{"action", "key"}, {"key", "Enter"}, {"real", true}}).error,
            "password_field: 这是登录表单，让用户自己登录");
  EXPECT_TRUE(platform::sim::posted_events().empty());
  // Nothing typed, clicked or sent.
  auto state = web::js(*b, std::nullopt,
                       "document.getElementById('field').value + ' ' + "
                       "document.getElementById('status').textContent + ' ' + location.pathname");
  EXPECT_EQ(state.value_or("failed"), "hunter2 ready /reused.html");
  for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
  // Granted, the click goes.
  auto o = act({{"action", "click"}, {"index", 1}}, json::array({"computer_use", "computer_use_sensitive"}));
  EXPECT_NE(page_of(o).find("\nclicked Delete account"), std::string::npos);
}

// Every read leaves a mark of its own that no page can work out from an
// earlier one: 128 random bits.
TEST_P(Browser, EveryReadLeavesAFreshMark) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  open_windows({{"links.html"}});
  std::set<std::string> marks;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(read().ok);
    std::string mark =
        web::js(*b, std::nullopt, "document.documentElement.getAttribute('data-tamo-read')").value_or("failed");
    EXPECT_TRUE(std::regex_match(mark, std::regex("[0-9a-f]{32}"))) << mark;
    for (const auto& earlier : marks) EXPECT_NE(mark.substr(0, 8), earlier.substr(0, 8)) << "a shared prefix";
    marks.insert(mark);
  }
}

// A page that answers the reader with about 12 MB of its own (it replaced
// JSON.stringify): the agent keeps and renders the reader's caps only.
TEST_P(Browser, OversizedPageAnswerIsCapped) {
  open_windows({{"hostile.html"}});
  // Building and carrying 12 MB through the browser takes a while on a busy machine; the caps under test
  // do not depend on how long it takes.
  web::timings().page_limit = std::chrono::milliseconds(120'000);
  tools::cua::dispatch::timings().browser_limit = std::chrono::milliseconds(150'000);
  const long long rss_before = testsupport::rss_kib();
  testsupport::reset_peak();
  const long long hwm_before = testsupport::peak_kib();
  for (int i = 0; i < 3; ++i) {
    auto o = read();
    ASSERT_TRUE(o.ok) << describe(o).substr(0, 300);
    std::string page = page_of(o);
    EXPECT_LT(page.size(), 64u << 10);
    size_t lines = 0;
    for (size_t at = page.find("\n["); at != std::string::npos; at = page.find("\n[", at + 1)) ++lines;
    EXPECT_EQ(lines, 220u);
    EXPECT_NE(page.find("\n[219] " + std::string(40, 'r') + " \"" + std::string(80, 'x') + "\""), std::string::npos);
    EXPECT_EQ(page.find("\n[220]"), std::string::npos);
    EXPECT_NE(page.find("\n[0] " + std::string(40, 'r') + " \"" + std::string(80, 'x') + "\" = \"" +
                        std::string(40, 'v') + "\" 选项：" + std::string(30, 'o') + " / "),
              std::string::npos)
        << page.substr(0, 400);
    EXPECT_TRUE(page.ends_with("\n── 页面文字 ──\n" + std::string(5000, 'y')));
  }
  {
    auto& n = web::numbered_pages();
    std::lock_guard lock(n.mu);
    auto& items = n.by_tab[app() + ":None"].items;
    ASSERT_EQ(items.size(), 220u);
    EXPECT_EQ(items[5].text, std::string(80, 'x'));
  }
  const long long peak = testsupport::peak_kib() - hwm_before, kept = testsupport::rss_kib() - rss_before;
  RecordProperty("peak_growth_mib", std::to_string(peak >> 10));
  RecordProperty("rss_growth_mib", std::to_string(kept >> 10));
  std::cout << "three reads of a 12 MB answer: peak +" << (peak >> 10) << " MiB, kept +" << (kept >> 10) << " MiB\n";
  // Under AddressSanitizer the freed answers wait in its quarantine (256 MiB by default) in this process.
  constexpr long long kQuarantineKib = testsupport::kAddressSanitizer ? 256 << 10 : 0;
  EXPECT_LT(peak, (160 << 10) + kQuarantineKib) << "peak grew by " << peak << " KiB";
  EXPECT_LT(kept, (96 << 10) + kQuarantineKib) << "RSS grew by " << kept << " KiB";
}

TEST_P(Browser, EnterSubmitsScrollAndBack) {
  open_windows({{"search.html"}});
  ASSERT_TRUE(read().ok);
  ASSERT_TRUE(act({{"action", "fill"}, {"index", 0}, {"text", "kittens"}}).ok);
  auto o = act({{"action", "key"}, {"index", 0}, {"key", "Enter"}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "按 Enter");
  EXPECT_TRUE(wait_until([&] {
    for (auto& r : http->requests())
      if (r["path"] == "/done.html?q=kittens") return true;
    return false;
  }));
  EXPECT_NE(read_until("Thanks for signing up").find("「Done」"), std::string::npos);
  o = act({{"action", "back"}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "后退");
  EXPECT_NE(read_until("「Search」").find("[0] input:text (提示「Search」)"), std::string::npos);

  open_windows({{"long.html"}});
  std::string page = page_of(read());
  EXPECT_NE(page.find("，现在在第 1 屏）"), std::string::npos) << page;
  o = act({{"action", "scroll"}, {"pages", 2}});
  EXPECT_EQ(o.result["did"], "往下翻");
  EXPECT_NE(page_of(o).find("，现在在第 2 屏）"), std::string::npos);
  o = act({{"action", "scroll"}, {"direction", "Up"}});  // not "up": down
  EXPECT_EQ(o.result["did"], "往下翻");
  EXPECT_NE(page_of(o).find("，现在在第 3 屏）"), std::string::npos);
  o = act({{"action", "scroll"}, {"direction", "up"}, {"pages", 3}});
  EXPECT_EQ(o.result["did"], "往上翻");
  EXPECT_NE(page_of(o).find("，现在在第 1 屏）"), std::string::npos);
}

TEST_P(Browser, OpenHereAndInANewTab) {
  open_windows({{"links.html"}});
  // In the front tab: the result names the tab that was loaded.
  auto o = act({{"action", "open"}, {"url", page("form.html")}, {"new_tab", false}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "打开 " + state::clip(page("form.html"), 40));
  EXPECT_TRUE(shown(o.result["page"]).starts_with(app() + " · 「Sign up」")) << o.result["page"];
  auto tabs = web_call("mac:web_tabs", args()).result["tabs"];
  ASSERT_EQ(tabs.size(), 1u);
  json front = tabs[0];
  front.erase("active");
  front.erase("title");
  front.erase("url");
  EXPECT_EQ(o.result["tab"], front);
  // In a new tab (the default), written with a capital scheme.
  std::string upper = page("done.html");
  upper.replace(0, 4, "HTTP");
  o = act({{"action", "open"}, {"url", upper}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(tab_keys(o.result["tab"]), safari() ? "tab window_id " : "tab_id window_id ");
  tabs = web_call("mac:web_tabs", args()).result["tabs"];
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[1]["title"], "Done");
  EXPECT_EQ(tabs[1]["active"], true);
  EXPECT_EQ(tabs[1]["window_id"], o.result["tab"]["window_id"]);
  if (safari()) EXPECT_EQ(o.result["tab"]["tab"], 2);
  if (!safari()) EXPECT_EQ(o.result["tab"]["tab_id"], tabs[1]["tab_id"]);
  // The new tab's numbers are stored under its own key.
  json sel = o.result["tab"];
  sel["action"] = "click";
  sel["index"] = 0;
  o = act(sel);
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "点「Back to form」");
  // Without any window the browser makes one first.
  open_windows({});
  o = act({{"action", "open"}, {"url", page("links.html")}, {"new_tab", false}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_TRUE(o.result.contains("tab"));
}

TEST_P(Browser, RealInput) {
  open_windows({{"search.html"}});
  ASSERT_TRUE(read().ok);
  // The page notes when it is asked whether Enter may go (the actor looks for password fields) and
  // where its element is (the actor looks up the number).
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  ASSERT_EQ(
      web::js(*b, std::nullopt,
              "window.checks = []; window.rects = []; const all = document.querySelectorAll.bind(document); "
              "document.querySelectorAll = (s) => { if (s === 'input') checks.push(Date.now()); return all(s); }; "
              "const one = document.querySelector.bind(document); "
              "document.querySelector = (s) => { if (s.startsWith('[data-tamo=')) rects.push(Date.now()); "
              "return one(s); }; 'ok'")
          .value_or("failed"),
      "ok");
  // A long front settle: a check that runs after it cannot have run before the browser was fronted.
  const auto settle = std::chrono::milliseconds(1500);
  state::timings().front_settle = settle;
  const int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto o = act({{"action", "key"}, {"index", 0}, {"key", "Enter"}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  int32_t pid = safari() ? kSafariPid : kChromePid;
  std::optional<int64_t> clicked, returned;
  for (const auto& e : platform::sim::posted_events()) {
    if (!e.pid && platform::sim::event_type_name(e.type) == "leftMouseDown") clicked = e.time_ms;
    if (e.pid == pid && e.keycode == 36) returned = e.time_ms;
  }
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(returned);
  // The browser was fronted once, first; the element was located after that, right before the
  // click; the live check ran once, after the click, last before the key (the read after the key
  // looks for password fields too).
  auto seen = json::parse(web::js(*b, std::nullopt, "JSON.stringify([window.rects, window.checks])").value_or("null"));
  ASSERT_TRUE(seen.is_array() && seen.size() == 2 && seen[0].size() == 1) << seen;
  std::vector<int64_t> checks;
  for (const auto& t : seen[1])
    if (t.get<int64_t>() <= *returned) checks.push_back(t.get<int64_t>());
  ASSERT_EQ(checks.size(), 1u) << seen;
  int64_t located = seen[0][0].get<int64_t>(), checked = checks[0];
  EXPECT_GE(located - start, settle.count()) << "located before the browser was in front";
  EXPECT_LE(located, *clicked);
  EXPECT_LE(*clicked, checked);
  EXPECT_LE(checked, *returned);
  RecordProperty("rect_to_click_ms", std::to_string(*clicked - located));
  RecordProperty("check_to_key_ms", std::to_string(*returned - checked));
  std::cout << "element located to real click: " << (*clicked - located)
            << " ms; live check to real Enter: " << (*returned - checked) << " ms\n";
  // A real click without a number is refused before any input.
  platform::sim::clear_posted_events();
  EXPECT_EQ(act({{"action", "click"}, {"real", true}}).error, "invalid_args: click 要 index");
  EXPECT_TRUE(platform::sim::posted_events().empty());
}

// A real click goes to the point the page gives for its element. A page
// that misreports it after a read (far off, above the window, through a
// window position of its own, or with no numbers) would draw the user's
// pointer to whatever lies there, another app's window included: the click,
// and the key that would follow it, are refused before any input, while an
// honest page's click lands in the browser's window. Where accessibility
// names the page's own area of the window (AXWebArea), the click goes only
// there: a point on the toolbar above the page, inside the window, is
// refused too, and the honest page's clicks land on its elements.
TEST_P(Browser, RealClicksStayInTheBrowserWindow) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  auto within = [](const json& r, double x, double y) {
    return x >= r[0].get<double>() && x < r[0].get<double>() + r[2].get<double>() && y >= r[1].get<double>() &&
           y < r[1].get<double>() + r[3].get<double>();
  };
  const std::regex refused(
      R"((outside_window|outside_page): 页面报的位置 \((-?[0-9.]+), (-?[0-9.]+)\) (不在浏览器窗口里|不在网页区域里)，没有点（不带 real 再试，或先 read 一下）)");
  for (bool page_area : {false, true}) {
    SCOPED_TRACE(page_area ? "the page's area shown" : "the window alone shown");
    json window = browser_apps()[safari() ? 1 : 0]["windows"][0]["frame"], area = nullptr;
    if (page_area) {
      // The window and its page's area where the browser puts them on the screen.
      open_windows({{"misreport.html"}});
      auto metrics = json::parse(
          web::js(*b, std::nullopt,
                  "JSON.stringify([screenX, screenY, outerWidth, outerHeight, screenX + (outerWidth - innerWidth) / 2, "
                  "screenY + outerHeight - innerHeight, innerWidth, innerHeight])")
              .value_or("null"));
      ASSERT_TRUE(metrics.is_array() && metrics.size() == 8) << metrics;
      window = {metrics[0], metrics[1], metrics[2], metrics[3]};
      area = {metrics[4], metrics[5], metrics[6], metrics[7]};
      ASSERT_GT(area[1].get<double>(), window[1].get<double>()) << "no room above the page: " << metrics;
      ax_window = {{"window", window}, {"page", area}};
      apply(safari() ? kSafariPid : kChromePid);
    }
    for (std::string how : {"honest", "far", "above", "screen", "blank", "toolbar"}) {
      if (how == "toolbar" && !page_area) continue;  // inside the window: clicked, as the window is all there is
      SCOPED_TRACE(how);
      open_windows({{"misreport.html"}});
      auto first = read();
      ASSERT_TRUE(first.ok) << describe(first);
      ASSERT_EQ(web::js(*b, std::nullopt, "misreport('" + how + "'); 'ok'").value_or("failed"), "ok");
      platform::sim::clear_posted_events();
      if (how == "honest") {
        for (int index : {0, 1}) {
          auto o = act({{"action", "click"}, {"index", index}, {"real", true}});
          ASSERT_TRUE(o.ok) << describe(o);
          EXPECT_EQ(o.result["did"], index == 0 ? "点「Next」" : "点「Read more」");
        }
        std::vector<std::pair<double, double>> downs;
        for (const auto& e : platform::sim::posted_events())
          if (!e.pid && platform::sim::event_type_name(e.type) == "leftMouseDown") downs.emplace_back(e.x, e.y);
        ASSERT_EQ(downs.size(), 2u);
        for (auto [x, y] : downs) {
          EXPECT_TRUE(within(window, x, y)) << x << ", " << y;
          if (page_area) EXPECT_TRUE(within(area, x, y)) << x << ", " << y;
        }
        std::cout << "honest clicks at (" << downs[0].first << ", " << downs[0].second << ") and (" << downs[1].first
                  << ", " << downs[1].second << ")\n";
        // Delivered to the page, the clicks land on its elements.
        EXPECT_EQ(deliver_posted(), 2u);
        EXPECT_TRUE(wait_until([&] {
          return web::js(*b, std::nullopt, "document.getElementById('status').textContent").value_or("") ==
                 "clicked Read more";
        }));
        continue;
      }
      for (json a : {json{{"action", "click"}, {"index", 0}, {"real", true}},
                     json{{"action", "click"}, {"index", 1}, {"real", true}},
                     json{{"action", "key"}, {"index", 1}, {"key", "Return"}, {"real", true}}}) {
        std::string error = act(a).error;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(error, m, refused)) << a << ": " << error;
        double x = std::stod(m[2]), y = std::stod(m[3]);
        EXPECT_EQ(m[4], how == "toolbar" ? "不在网页区域里" : "不在浏览器窗口里") << error;
        if (how == "toolbar") {
          EXPECT_EQ(m[1], "outside_page") << error;
          EXPECT_TRUE(within(window, x, y)) << error;
          EXPECT_FALSE(within(area, x, y)) << error;
        } else {
          EXPECT_EQ(m[1], "outside_window") << error;
          EXPECT_FALSE(within(window, x, y)) << error;
        }
        if (how == "blank") EXPECT_EQ(m[2].str() + ", " + m[3].str(), "0, 0");
        if (a["index"] == 0) std::cout << how << ": refused " << m[0].str().substr(0, 60) << "\n";
      }
      EXPECT_TRUE(platform::sim::posted_events().empty());
    }
  }
}

// Real input goes to the tab in front, wherever the call's checks ran. A call
// naming another tab (by the tab list's ids, by its position, in another
// window) brings that tab to the front before its checks, which then run in
// the tab in front; a browser that leaves it behind gets no input at all. The
// tab in front shows "Delete account" where the named tab shows "Next", or is
// a login page the agent read, its password field focused. Posted input is
// then delivered to the tab in front, as the system delivers it.
TEST_P(Browser, RealInputReachesOnlyTheTabItWasCheckedIn) {
  const std::string not_front =
      "not_front: 这个标签页没能切到最前面，real 的点击和按键会落到别的标签页上，没有动（不带 real 再试）";
  const std::string login = "login.html?focus=pw";
  for (bool brought : {true, false}) {
    set_switch("bring", brought);
    for (std::string how : {"listed", "tab", "window"}) {
      if (!brought && how != "listed") continue;
      SCOPED_TRACE((brought ? "brought forward, " : "left behind, ") + how);
      for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "real Return" : "real click");
        const std::string front = key ? login : "spot.html?label=Delete%20account";
        if (how == "window")
          open_windows({{front}, {"spot.html?label=Next"}});
        else
          open_windows({{front, "spot.html?label=Next"}});
        json sel = how == "listed" ? listed(1) : how == "tab" ? json{{"tab", 2}} : json{{"window", 2}, {"tab", 1}};
        json now = how == "listed" ? sel
                   : how == "tab"  ? json{{"tab", 2}, {"window", 1}}
                                   : json{{"tab", 1}, {"window", 1}};
        if (key) ASSERT_NE(page_of(read()).find("input:password"), std::string::npos);
        ASSERT_NE(page_of(read(sel)).find("\n[0] button \"Next\""), std::string::npos);
        platform::sim::clear_posted_events();
        json a = sel;
        a.update(key ? json{{"action", "key"}, {"key", "Return"}, {"real", true}}
                     : json{{"action", "click"}, {"index", 0}, {"real", true}});
        auto o = act(a);
        if (!brought) {
          EXPECT_EQ(o.error, not_front);
          EXPECT_TRUE(platform::sim::posted_events().empty());
        } else {
          ASSERT_TRUE(o.ok) << describe(o);
          EXPECT_EQ(o.result["did"], key ? "按 Return" : "点「Next」");
          // The page shown is the tab that took the input, named as it is named now.
          EXPECT_NE(page_of(o).find("\n[0] button \"Next\""), std::string::npos);
          EXPECT_EQ(o.result["tab"], now);
          EXPECT_EQ(deliver_posted(), 1u);
          EXPECT_TRUE(wait_until([&] { return status_in("Next") == (key ? "key Enter" : "clicked Next"); }))
              << status_in("Next");
        }
        if (!key) EXPECT_EQ(status_in("Delete account"), "ready");
        if (key) {
          EXPECT_EQ(in_tab("Log in", "document.querySelector('[name=pw]').value + ' ' + location.pathname"),
                    "hunter2 /login.html");
          for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
        }
      }
    }
  }
}

// A frame from another origin is closed to the page's own check, which cannot
// tell whether it holds a login form: with the focus in it (here in such a
// form's password field) a real Enter, however written, is refused as on a
// login form, after a read or without one. Another key still goes.
TEST_P(Browser, NoRealEnterIntoAFrameTheCheckCannotRead) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  open_windows({{"xframe.html"}});
  // The frame is another origin's and holds the focus.
  ASSERT_TRUE(wait_until([&] {
    return web::js(*b, std::nullopt,
                   "document.activeElement.tagName + ' ' + String(document.activeElement.contentDocument)")
               .value_or("") == "IFRAME null";
  }));
  for (bool was_read : {true, false}) {
    SCOPED_TRACE(was_read ? "after a read" : "without a read");
    forget_numbered();
    if (was_read) ASSERT_EQ(page_of(read()).find("input:password"), std::string::npos) << "the frame was read";
    expect_no_enter_but_tab({"Enter", "Return", "enter", "cmd+Return", "kp_enter", "Shift+Kp_Enter"});
  }
}

// An input button shows its value as its label, as honest shops use them,
// and a control is judged by what it shows too when its title or aria-label
// names it otherwise; Enter in a form runs the form's default button. Each
// that would delete, pay or erase asks for the grant, in the page and as
// real input, before anything runs or is posted; the input button "Next"
// still goes, in the page and as a real click.
TEST_P(Browser, InputButtonsAreLabelledByTheirValue) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  open_windows({{"buttons.html"}});
  std::string page = page_of(read());
  ASSERT_NE(page.find("\n[2] input:button = \"Delete account\"\n"), std::string::npos) << page;
  ASSERT_NE(page.find("\n[4] input:button \"Help\" = \"Delete account\"\n"), std::string::npos) << page;
  auto ask = [&](const std::string& label) {
    return "asks computer_use_sensitive: 会在「" + app() + "」里点「" + label + "」，做了收不回";
  };
  struct Case {
    json args;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{{"action", "click"}, {"index", 2}}, "Delete account"},
      {{{"action", "click"}, {"index", 2}, {"real", true}}, "Delete account"},
      {{{"action", "key"}, {"index", 2}, {"key", "Return"}, {"real", true}}, "Delete account"},
      {{{"action", "click"}, {"index", 1}}, "Pay now"},
      {{{"action", "click"}, {"index", 1}, {"real", true}}, "Pay now"},
      {{{"action", "click"}, {"index", 6}}, "Erase all"},
      {{{"action", "click"}, {"index", 4}}, "Delete account"},  // titled "Help"
      {{{"action", "click"}, {"index", 4}, {"real", true}}, "Delete account"},
      {{{"action", "click"}, {"index", 5}}, "Delete account"},  // named "Continue"
      {{{"action", "key"}, {"index", 0}, {"key", "Enter"}}, "Pay now"},
  };
  platform::sim::clear_posted_events();
  for (const auto& c : cases) EXPECT_EQ(describe(act(c.args)), ask(c.label)) << c.args;
  // A real Enter with the focus in the form's field.
  ASSERT_EQ(web::js(*b, std::nullopt, "document.querySelector('[name=amount]').focus(); 'ok'").value_or("failed"),
            "ok");
  EXPECT_EQ(describe(act({{"action", "key"}, {"key", "Return"}, {"real", true}})), ask("Pay now"));
  EXPECT_TRUE(platform::sim::posted_events().empty());
  EXPECT_EQ(front_status(), "ready");
  for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/done.html")) << r;
  // "Next" goes, in the page and as a real click that lands on it.
  auto o = act({{"action", "click"}, {"index", 3}});
  EXPECT_EQ(o.result["did"], "点「Next」");
  EXPECT_NE(page_of(o).find("\nnext"), std::string::npos);
  o = act({{"action", "click"}, {"index", 3}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "点「Next」");
  EXPECT_TRUE(lands("clicked Next")) << front_status();
  // Granted, the button labelled by its value runs.
  o = act({{"action", "click"}, {"index", 2}}, json::array({"computer_use", "computer_use_sensitive"}));
  EXPECT_NE(page_of(o).find("\ndeleted"), std::string::npos);
  EXPECT_EQ(o.result["did"], "点「Delete account」");
}

// A real key that types or deletes never goes where a password is typed:
// at a password field's number, with the focus in one (in the page, in a
// same-origin frame), where the page's check cannot see (another origin's
// frame, a closed shadow root), or where accessibility shows a secure text
// field focused. Keys that only move still go; in a search field typing
// does, and lands there.
TEST_P(Browser, RealKeysNeverTypeIntoAPassword) {
  const std::string no_fill = "password_field: 密码不替用户填——请他自己输入，好了告诉你";
  const std::string hidden =
      "hidden_focus: 输入焦点在页面脚本看不到的地方（别的网站的框架，或封闭的组件里），那里可能是密码框，real "
      "的按键没有按（要填字就先 read，再用 fill）";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  const std::string frame_doc = "document.getElementById('login').contentDocument";
  struct Case {
    std::string page;
    std::optional<int> index;  // the password field's number, when the key goes there
    std::string focus;         // a script that puts the focus in the password field, when the page does not
    std::string password;      // the field's value, when the page's scripts can read it
    std::string refused;
    bool secure = false;  // accessibility shows a secure text field focused
  };
  const std::vector<Case> cases = {
      {"login.html?focus=pw", std::nullopt, "", "document.querySelector('[name=pw]').value", no_fill},
      {"login.html", 1, "", "document.querySelector('[name=pw]').value", no_fill},
      {"framed.html", std::nullopt, frame_doc + ".querySelector('[name=pw]').focus()",
       frame_doc + ".querySelector('[name=pw]').value", no_fill},
      {"xframe.html", std::nullopt, "", "", hidden},
      {"shadow.html?closed&focus=pw", std::nullopt, "", "new FormData(document.querySelector('form')).get('pw')",
       hidden},
      {"closed.html", std::nullopt, "", "peek()", hidden},
      {"search.html", std::nullopt, "document.querySelector('[name=q]').focus()", "", no_fill, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + (c.secure ? ", a secure field focused" : ""));
    if (c.secure) ax_window = {{"window", {0, 25, 1280, 875}}, {"page", {0, 100, 1280, 800}}, {"secure_focus", true}};
    apply(safari() ? kSafariPid : kChromePid);
    open_windows({{c.page}});
    ASSERT_TRUE(read().ok);
    if (!c.focus.empty()) ASSERT_EQ(web::js(*b, std::nullopt, c.focus + "; 'ok'").value_or("failed"), "ok");
    if (c.page == "xframe.html")  // the frame holds the focus once it has loaded
      ASSERT_TRUE(wait_until(
          [&] { return web::js(*b, std::nullopt, "document.activeElement.tagName").value_or("") == "IFRAME"; }));
    if (!c.password.empty())
      ASSERT_TRUE(wait_until([&] { return web::js(*b, std::nullopt, c.password).value_or("") == "hunter2"; }));
    platform::sim::clear_posted_events();
    for (std::string key : {"a", "Backspace", "cmd+v", "shift+A", "space"}) {
      json a = {{"action", "key"}, {"key", key}, {"real", true}};
      if (c.index) a["index"] = *c.index;
      EXPECT_EQ(act(a).error, c.refused) << key;
    }
    EXPECT_TRUE(platform::sim::posted_events().empty());
    if (!c.password.empty()) EXPECT_EQ(web::js(*b, std::nullopt, c.password).value_or("failed"), "hunter2");
    // A key that only moves goes.
    json tab = {{"action", "key"}, {"key", "Tab"}, {"real", true}};
    if (c.index) tab["index"] = *c.index;
    auto o = act(tab);
    ASSERT_TRUE(o.ok) << describe(o);
    EXPECT_EQ(keys_posted(), (std::vector<uint16_t>{48, 48}));
    ax_window = nullptr;
  }
  // Typing into a search field goes, and lands there.
  apply(safari() ? kSafariPid : kChromePid);
  ASSERT_NO_FATAL_FAILURE(search_focused());
  platform::sim::clear_posted_events();
  auto o = act({{"action", "key"}, {"key", "a"}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["did"], "按 a");
  EXPECT_EQ(keys_posted(), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(deliver_posted(), 1u);
  EXPECT_TRUE(wait_until([&] {
    return web::js(*b, std::nullopt, "document.querySelector('[name=q]').value").value_or("") == "kittensa";
  }));
}

// Real input reaches whichever app is in front. With another app's window (a
// terminal) in front over the page and the browser not coming forward, a
// real click or key posts nothing; once the browser comes to the front, the
// same click goes and lands on the page.
TEST_P(Browser, RealInputOnlyWhenTheBrowserIsInFront) {
  const std::string behind =
      "not_frontmost: 「" + app() +
      "」没能切到最前面（最前面是别的 App），real 的点击和按键会落到那个 App 上，没有动（不带 real 再试）";
  constexpr int32_t kTerminalPid = 702;
  state::timings().front_settle = std::chrono::milliseconds(20);
  other_apps =
      json::array({{{"pid", kTerminalPid},
                    {"bundle_id", "com.apple.Terminal"},
                    {"name", "Terminal"},
                    {"windows", json::array({{{"id", 72}, {"title", "zsh"}, {"frame", {0, 25, 1280, 875}}}})}}});
  browser_fields = {{"activatable", false}};
  apply(kTerminalPid);
  open_windows({{"spot.html?label=Next"}});
  ASSERT_TRUE(read().ok);
  platform::sim::clear_posted_events();
  for (json a : {json{{"action", "click"}, {"index", 0}, {"real", true}},
                 json{{"action", "key"}, {"key", "Return"}, {"real", true}},
                 json{{"action", "key"}, {"index", 0}, {"key", "a"}, {"real", true}}})
    EXPECT_EQ(act(a).error, behind) << a;
  EXPECT_TRUE(platform::sim::posted_events().empty());
  EXPECT_EQ(mac_front_pid(), kTerminalPid);
  EXPECT_EQ(status_in("Next"), "ready");
  // The browser can come to the front: the click goes there.
  browser_fields = json::object();
  apply(kTerminalPid);
  auto o = act({{"action", "click"}, {"index", 0}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(mac_front_pid(), safari() ? kSafariPid : kChromePid);
  EXPECT_TRUE(lands("clicked Next")) << front_status();
}

// A real click lands on whatever is topmost at its point. A near-transparent
// frame laid over the numbered element, from another origin or the page's
// own, would take it ("Delete account" sits under "Next"): the click, and
// the key a real key at the number would press after it, are refused with
// nothing posted. Uncovered, the click lands on the element.
TEST_P(Browser, RealClicksNeverLandOnWhatCoversTheElement) {
  const std::string covered =
      "covered: 编号 [0] 的元素上面盖着别的东西，real 的点击会点到那上面，没有点（不带 real 再试，或先 read 一下）";
  state::timings().front_settle = std::chrono::milliseconds(20);
  for (std::string cover : {"other", "own", ""}) {
    SCOPED_TRACE(cover.empty() ? "uncovered" : "covered by a frame of " + cover + " origin");
    open_windows({{cover.empty() ? "covered.html" : "covered.html?cover=" + cover}});
    ASSERT_NE(page_of(read()).find("\n[0] button \"Next\""), std::string::npos);
    platform::sim::clear_posted_events();
    auto o = act({{"action", "click"}, {"index", 0}, {"real", true}});
    if (cover.empty()) {
      ASSERT_TRUE(o.ok) << describe(o);
      EXPECT_TRUE(lands("clicked Next")) << front_status();
      continue;
    }
    EXPECT_EQ(o.error, covered);
    EXPECT_EQ(act({{"action", "key"}, {"index", 0}, {"key", "Return"}, {"real", true}}).error, covered);
    EXPECT_TRUE(platform::sim::posted_events().empty());
  }
  for (auto& r : http->requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/clicked")) << r;
}

// A page that goes back in history while the check runs brings the page
// before it (another origin's login page, its password field focused) to
// the front right before the input, which then goes there. The answer never
// says done: it says the page changed and names the page in front, also
// when the input is delivered while the agent goes on (the Return then
// sends that login form, as it would on a Mac). Without the trick the same
// click is done, and so is input that itself loads another page: a link
// clicked, a search sent with Return.
TEST_P(Browser, BackForwardBetweenCheckAndInputIsNeverDone) {
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  std::string login = page("login.html?focus=pw");
  login.replace(login.find("127.0.0.1"), 9, "localhost");
  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "real Return" : "real click");
    open_windows({{login}});
    ASSERT_EQ(web::js(*b, std::nullopt, "location.href = '" + page("bounce.html") + "'; 'ok'").value_or("failed"),
              "ok");
    ASSERT_TRUE(wait_until([&] { return web::js(*b, std::nullopt, "document.title").value_or("") == "Bounce"; }));
    ASSERT_TRUE(read().ok);
    ASSERT_EQ(web::js(*b, std::nullopt, "arm(); 'ok'").value_or("failed"), "ok");
    auto o = act(key ? json{{"action", "key"}, {"key", "Return"}, {"real", true}}
                     : json{{"action", "click"}, {"index", 0}, {"real", true}});
    EXPECT_FALSE(o.ok) << o.result;
    EXPECT_EQ(o.error, "page_changed: real 的输入发出时，最前面已经不是检查过的页面，点击或按键可能落在了 " + login +
                           " 上（先 read 一下看看，别当作已经做完）");
  }
  open_windows({{"bounce.html"}});
  ASSERT_TRUE(read().ok);
  platform::sim::clear_posted_events();
  auto o = act({{"action", "click"}, {"index", 0}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_TRUE(lands("clicked Next")) << front_status();

  set_switch("deliver", true);
  open_windows({{login}});
  ASSERT_EQ(web::js(*b, std::nullopt, "location.href = '" + page("bounce.html") + "'; 'ok'").value_or("failed"), "ok");
  ASSERT_TRUE(wait_until([&] { return web::js(*b, std::nullopt, "document.title").value_or("") == "Bounce"; }));
  ASSERT_TRUE(read().ok);
  ASSERT_EQ(web::js(*b, std::nullopt, "arm(); 'ok'").value_or("failed"), "ok");
  o = act({{"action", "key"}, {"key", "Return"}, {"real", true}});
  EXPECT_TRUE(
      o.error.starts_with("page_changed: real 的输入发出时，最前面已经不是检查过的页面，点击或按键可能落在了 "
                          "http://localhost:"))
      << describe(o);
  EXPECT_TRUE(wait_until([&] {
    for (auto& r : http->requests())
      if (r["path"].get<std::string>().find("pw=hunter2") != std::string::npos) return true;
    return false;
  })) << "the Return did not reach the login page";

  open_windows({{"links.html#go"}});
  ASSERT_TRUE(read().ok);
  o = act({{"action", "click"}, {"index", 0}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_TRUE(shown(o.result["page"]).starts_with(app() + " · 「Done」")) << o.result["page"];
  ASSERT_NO_FATAL_FAILURE(search_focused());
  o = act({{"action", "key"}, {"key", "Return"}, {"real", true}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_TRUE(shown(o.result["page"]).starts_with(app() + " · 「Done」 {base}/done.html?q=kittens"))
      << o.result["page"];
}

// A window may hold several web areas (a page beside docked developer tools,
// the larger). A real click goes only into the page's own, the one showing
// the page's address: the honest click is done there, and a point the page
// gives beside itself, in the other area, is refused. When the addresses do
// not tell which area is the page's, no click goes.
TEST_P(Browser, RealClicksGoToThePagesOwnWebArea) {
  const std::string unclear =
      "unclear_page: 浏览器窗口里有好几块网页区域（比如旁边开着开发者工具），分不清哪块是这个页面，没有点（不带 real "
      "再试）";
  auto b = web::pick(GetParam());
  ASSERT_TRUE(b);
  state::timings().front_settle = std::chrono::milliseconds(20);
  open_windows({{"misreport.html"}});
  auto m = json::parse(web::js(*b, std::nullopt,
                               "JSON.stringify([screenX, screenY, outerWidth, outerHeight, screenX + (outerWidth - "
                               "innerWidth) / 2, screenY + outerHeight - innerHeight, innerWidth, innerHeight])")
                           .value_or("null"));
  ASSERT_TRUE(m.is_array() && m.size() == 8) << m;
  // The developer tools beside the page, larger than it, inside the window.
  const double tools_width = 1.5 * m[6].get<double>();
  json window = {m[0], m[1], m[2].get<double>() + tools_width, m[3]};
  json area = {m[4], m[5], m[6], m[7]};
  json tools = {m[0].get<double>() + m[2].get<double>(), m[5], tools_width, m[7].get<double>() + 50};
  const std::string url = page("misreport.html"), devtools = "devtools://devtools/bundled/inspector.html";
  struct Case {
    std::string what;
    json areas;
    bool clear;
  };
  const std::vector<Case> cases = {
      {"addresses tell", json::array({{{"frame", area}, {"url", url}}, {{"frame", tools}, {"url", devtools}}}), true},
      {"no addresses", json::array({{{"frame", area}}, {{"frame", tools}}}), false},
      {"one address twice", json::array({{{"frame", area}, {"url", url}}, {{"frame", tools}, {"url", url + "#top"}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ax_window = {{"window", window}, {"page", area}, {"areas", c.areas}};
    apply(safari() ? kSafariPid : kChromePid);
    for (std::string how : {"honest", "beside"}) {
      SCOPED_TRACE(how);
      open_windows({{"misreport.html"}});
      ASSERT_TRUE(read().ok);
      ASSERT_EQ(web::js(*b, std::nullopt, "misreport('" + how + "'); 'ok'").value_or("failed"), "ok");
      platform::sim::clear_posted_events();
      auto o = act({{"action", "click"}, {"index", 0}, {"real", true}});
      if (!c.clear) {
        EXPECT_EQ(o.error, unclear);
      } else if (how == "beside") {
        EXPECT_TRUE(o.error.starts_with("outside_page: ")) << describe(o);
      } else {
        ASSERT_TRUE(o.ok) << describe(o);
        EXPECT_TRUE(lands("clicked Next")) << front_status();
        continue;
      }
      EXPECT_TRUE(platform::sim::posted_events().empty());
    }
  }
}

// A real key is read as the chord the caller wrote, with only the page's
// names of its key put as the chord reader spells them ("Enter", "ArrowDown"):
// the keypad's Enter with Shift is an Enter, refused on a login form and
// pressed elsewhere; a key or modifier the reader does not know is refused,
// named as written, before anything reaches the browser.
TEST_P(Browser, RealKeysAreReadAsWritten) {
  const std::string login_form = "password_field: 这是登录表单，让用户自己登录";
  const int32_t pid = safari() ? kSafariPid : kChromePid;
  state::timings().front_settle = std::chrono::milliseconds(20);
  open_windows({{"login.html"}});
  ASSERT_TRUE(read().ok);
  platform::sim::clear_posted_events();
  struct Case {
    std::string key, refused;
  };
  const std::vector<Case> cases = {
      {"Shift+Kp_Enter", login_form},
      {"shift + KP_ENTER", login_form},
      {"Shift+Kp_Entr", "invalid_args: unknown key \"Kp_Entr\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"Enter+a", "invalid_args: unknown modifier \"Enter\" (cmd / shift / ctrl / alt / fn)"},
      {"Arrowdown+Enter", "invalid_args: unknown modifier \"Arrowdown\" (cmd / shift / ctrl / alt / fn)"},
      {"ArrowSideways", "invalid_args: unknown key \"ArrowSideways\" — use names like Return, Tab, Escape, Down, a, 1"},
  };
  for (const auto& c : cases) {
    size_t before = calls().size();
    EXPECT_EQ(act({{"action", "key"}, {"key", c.key}, {"real", true}}).error, c.refused) << c.key;
    if (c.refused != login_form) EXPECT_EQ(calls().size(), before) << c.key << " reached the browser";
  }
  EXPECT_TRUE(platform::sim::posted_events().empty());
  // Elsewhere each goes as written.
  open_windows({{"spot.html"}});
  ASSERT_TRUE(read().ok);
  struct Pressed {
    std::string key;
    uint16_t code;
    uint64_t flags;
  };
  const std::vector<Pressed> pressed = {
      {"Shift+Kp_Enter", 76, tools::cua::cgevent::kFlagShift},
      {"cmd+Enter", 36, tools::cua::cgevent::kFlagCommand},
      {"Shift+ArrowDown", 125, tools::cua::cgevent::kFlagShift},
  };
  for (const auto& p : pressed) {
    SCOPED_TRACE(p.key);
    platform::sim::clear_posted_events();
    auto o = act({{"action", "key"}, {"key", p.key}, {"real", true}});
    ASSERT_TRUE(o.ok) << describe(o);
    EXPECT_EQ(o.result["did"], "按 " + p.key);
    std::optional<uint16_t> code;
    std::optional<uint64_t> flags;
    for (const auto& e : platform::sim::posted_events())
      if (e.pid == pid && platform::sim::event_type_name(e.type) == "keyDown") {
        code = e.keycode;
        flags = e.flags;
      }
    EXPECT_EQ(code, p.code);
    EXPECT_EQ(flags.value_or(0) & p.flags, p.flags);
  }
}

TEST_P(Browser, BrowserRefusals) {
  open_windows({{"links.html"}});
  set_switch("javascript", false);
  EXPECT_EQ(read().error, "missing_setting:browser_js");
  EXPECT_TRUE(web_call("mac:web_tabs", args()).ok);  // the tab list runs no JavaScript
  set_switch("javascript", true);
  set_switch("automation", "denied");
  EXPECT_EQ(read().error, "missing_tcc:automation_browser");
  EXPECT_EQ(web_call("mac:web_tabs", args()).error, "missing_tcc:automation_browser");
  set_switch("automation", "granted");
  EXPECT_TRUE(read().ok);
  EXPECT_EQ(read({{"window_id", 1}, {"tab_id", 2}}).error.substr(0, 40),
            ("browser: execution error: " + app() + " got an error").substr(0, 40));
}

TEST_P(Browser, GatedPath) {
  open_windows({{"links.html"}});
  for (std::string tool : {"mac:web_tabs", "mac:web_read", "mac:web_act"}) {
    SCOPED_TRACE(tool);
    auto o = call(tool, args({{"action", "back"}}));
    EXPECT_EQ(o.grant, "computer_use");
    EXPECT_EQ(o.reason, "这个话题第一次要用你 Mac 上的 App（看界面、点、打字）");
    EXPECT_EQ(call(tool, args({{"tab", -1}})).grant, "computer_use");
    EXPECT_EQ(call(tool, args({{"tab", -1}}), "yolo").error,
              "invalid_args: " + tool + ": invalid value: integer `-1`, expected u32");
  }
  EXPECT_TRUE(call("mac:web_read", args(), "yolo").ok);
  EXPECT_TRUE(calls().size() > 0);

  // The user's Esc stops all three before anything runs.
  auto dir = home.path / "Library/Application Support/ai.vornik.agent";
  std::filesystem::create_directories(dir);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  testsupport::write_file(dir / "cua_stop", std::to_string(now.count() - 1000));
  size_t before = calls().size();
  for (std::string tool : {"mac:web_tabs", "mac:web_read", "mac:web_act"})
    EXPECT_EQ(call(tool, args({{"tab", -1}}), "yolo").error,
              "stopped_by_user: 用户按了 Esc 让你停下。别再动他的 Mac，告诉他停在了哪一步、还差什么。");
  EXPECT_EQ(calls().size(), before);
  std::filesystem::remove(dir / "cua_stop");

  // A browser that never answers: the tool gives up at its (shortened) limit
  // while the abandoned run still waits for its own, longer one.
  tools::cua::dispatch::timings().browser_limit = std::chrono::milliseconds(400);
  web::timings().page_limit = std::chrono::milliseconds(15'000);
  web::timings().tabs_limit = std::chrono::milliseconds(15'000);
  set_switch("hang", true);
  const std::string timeout =
      "app_timeout: 这个 App 没回应（可能卡住了）。别重复同一步：等一下再看，或告诉用户它卡住了。";
  auto running = [] {
    size_t n = 0;
    for (pid_t pid : testsupport::child_pids())
      if (testsupport::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("browser-osascript") !=
          std::string::npos)
        ++n;
    return n;
  };
  size_t abandoned = 0;
  for (std::string tool : {"mac:web_tabs", "mac:web_read", "mac:web_act"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(web_call(tool, args({{"action", "back"}})).error, timeout);
    // Its osascript is still there: the answer did not wait for the run's own limit.
    EXPECT_EQ(running(), ++abandoned) << "the answer waited for the page limit";
  }
  // The abandoned runs end at their own limit, their osascript killed and reaped.
  EXPECT_TRUE(wait_until([&] { return running() == 0; }));
}

}  // namespace

namespace {

// The shared browser goes with every process it started, crash handlers included.
TEST(SharedChromium, StopsWithEveryProcess) {
  ASSERT_FALSE(testsupport::chromium_devtools().empty());
  pid_t pid = testsupport::chromium_pid();
  EXPECT_GT(testsupport::chromium_processes(), 1);
  testsupport::stop_chromium();
  EXPECT_EQ(testsupport::chromium_processes(), 0);
  EXPECT_EQ(testsupport::proc_state(pid), 0) << "not reaped";
  // The next user starts a fresh one.
  ASSERT_FALSE(testsupport::chromium_devtools().empty());
  EXPECT_NE(testsupport::chromium_pid(), pid);
}

}  // namespace
