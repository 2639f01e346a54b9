// The browser tools without a browser: tab selections and their texts, the
// choice of a browser, rendering a reader's answer, reading page answers,
// and the checks of a page action that refuse before anything reaches the
// page (osascript is a recording shell script here).
#include "tools/cua/web/web.h"

#include <gtest/gtest.h>

#include <iostream>

#include "tools/cua/web/web_world.h"

namespace {

using namespace webtest;
using web::Dialect;

TEST(WebSel, ParseRefJsonAndText) {
  struct Case {
    std::string answer;
    std::optional<web::TabSel> chromium, safari;
  };
  std::vector<Case> cases = {
      {"12\t34\n", web::TabId{12, 34}, web::TabWinId{12, 34}},
      {"  +12 \t 34 \tx\ty", web::TabId{12, 34}, web::TabWinId{12, 34}},
      {"18446744073709551615\t1", web::TabId{UINT64_MAX, 1}, web::TabWinId{UINT64_MAX, 1}},
      {"1\t4294967296", web::TabId{1, 4294967296ull}, std::nullopt},  // no such position
      {"12", std::nullopt, std::nullopt},
      {"12\t", std::nullopt, std::nullopt},
      {"a\t34", std::nullopt, std::nullopt},
      {"-1\t34", std::nullopt, std::nullopt},
      {"+\t34", std::nullopt, std::nullopt},
      {"1 2\t3", std::nullopt, std::nullopt},
      {"18446744073709551616\t1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(web::parse_sel(Dialect::Chromium, c.answer), c.chromium);
    EXPECT_EQ(web::parse_sel(Dialect::Safari, c.answer), c.safari);
  }

  struct Shown {
    web::Sel sel;
    std::string ref, window, text;
    json as_json;
  };
  std::vector<Shown> shown = {
      {web::TabId{12, 34},
       "tab id 34 of window id 12",
       "window id 12",
       "Some(Id(12, 34))",
       {{"tab_id", 34}, {"window_id", 12}}},
      {web::TabWinId{3712, 2},
       "tab 2 of window id 3712",
       "window id 3712",
       "Some(WinId(3712, 2))",
       {{"tab", 2}, {"window_id", 3712}}},
      {web::TabAt{3, 2}, "tab 2 of window 3", "window 3", "Some(At(3, 2))", {{"tab", 2}, {"window", 3}}},
  };
  for (const auto& s : shown) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(web::tab_ref(Dialect::Chromium, s.sel), s.ref);
    EXPECT_EQ(web::tab_ref(Dialect::Safari, s.sel), s.ref);
    EXPECT_EQ(web::window_ref(*s.sel), s.window);
    EXPECT_EQ(web::sel_text(s.sel), s.text);
    EXPECT_EQ(web::tab_json(*s.sel), s.as_json);
  }
  EXPECT_EQ(web::tab_ref(Dialect::Chromium, std::nullopt), "active tab of front window");
  EXPECT_EQ(web::tab_ref(Dialect::Safari, std::nullopt), "current tab of front window");
  EXPECT_EQ(web::sel_text(std::nullopt), "None");
}

TEST(WebSel, FromArguments) {
  struct Case {
    json args;
    web::Sel want;
  };
  std::vector<Case> cases = {
      {{{"window_id", 7}, {"tab_id", 9}, {"tab", 3}}, web::TabId{7, 9}},
      {{{"window_id", 7}, {"tab", 3}}, web::TabWinId{7, 3}},
      {{{"window_id", 7}, {"window", 2}}, std::nullopt},
      {{{"tab", 2}}, web::TabAt{1, 2}},
      {{{"tab", 2}, {"window", 3}}, web::TabAt{3, 2}},
      {{{"tab_id", 9}}, std::nullopt},
      {{{"window", 3}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto wire = tools::cua::args::read<tools::cua::args::WebWire>(c.args);
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_EQ(web::sel_from(*wire), c.want);
  }
}

TEST(WebRender, Lines) {
  json answer = {
      {"url", "https://example.test/signup"},
      {"title", "Sign up"},
      {"scroll", 0},
      {"height", 3000},
      {"view", 900},
      {"items", json::array({
                    {{"n", 0}, {"tag", "a"}, {"text", "Home"}, {"href", "https://example.test/"}},
                    {{"n", 1}, {"tag", "input"}, {"type", "email"}, {"hint", "Email"}, {"value", ""}},
                    {{"n", 2}, {"tag", "input"}, {"type", "checkbox"}, {"checked", false}},
                    {{"n", 3}, {"tag", "button"}, {"below", true}},
                    {{"n", 4}, {"tag", "a"}, {"href", "https://example.test/x"}},
                    {{"n", 5},
                     {"tag", "div"},
                     {"role", "button"},
                     {"text", "Menu"},
                     {"editable", true},
                     {"disabled", true},
                     {"focused", true}},
                    {{"n", 6}, {"tag", "select"}, {"value", "Pro"}, {"options", json::array({"Free", 3, "Pro"})}},
                    {{"n", -2}, {"tag", "input"}, {"type", ""}, {"role", 5}, {"checked", true}},
                    "not an object",
                })},
      {"text", "  body\n"},
  };
  auto r = web::render("Google Chrome", answer);
  EXPECT_EQ(r.text,
            "Google Chrome · 「Sign up」 https://example.test/signup\n"
            "（页面约 4 屏，现在在第 1 屏）\n"
            "[0] a \"Home\"\n"
            "[1] input:email (提示「Email」) = \"\"\n"
            "[2] input:checkbox [未选]\n"
            "[3] button (下面)\n"
            "[4] a → https://example.test/x\n"
            "[5] button \"Menu\" (editable) (disabled) (focused)\n"
            "[6] select = \"Pro\" 选项：Free / Pro\n"
            "[0] input [已选]\n"
            "[0] \n"
            "── 页面文字 ──\n"
            "  body\n");
  ASSERT_EQ(r.items.size(), 9u);
  EXPECT_EQ(r.items[1], (web::PageItem{"input", "email", ""}));
  EXPECT_EQ(r.items[5], (web::PageItem{"div", "", "Menu"}));

  struct Position {
    json answer;
    std::string line;  // "" = none
  };
  std::vector<Position> positions = {
      {{{"height", 1000}, {"view", 900}}, ""},
      {{{"height", 1081}, {"view", 900}}, "（页面约 2 屏，现在在第 1 屏）"},
      {{{"height", 3000}, {"view", 900}, {"scroll", 1800}}, "（页面约 4 屏，现在在第 3 屏）"},
      {{{"height", 3000}, {"view", 0}}, ""},  // a viewport without height
      {{{"height", 3000}, {"view", -5}}, ""},
      {{{"height", 3}}, "（页面约 3 屏，现在在第 1 屏）"},  // view 1 when missing
      {{{"height", "3000"}, {"view", 900}}, ""},
      // Figures no whole number holds: no line rather than a wrapped one.
      {{{"height", 1}, {"view", 1e-300}, {"scroll", -1e300}}, ""},
      {{{"height", 1e300}, {"view", 1e-300}}, ""},  // infinitely many screens
      {{{"height", 3000}, {"view", 900}, {"scroll", 1e300}}, ""},
      {{{"height", 3000}, {"view", 900}, {"scroll", -1e300}}, ""},
      {{{"height", 0x1p63}, {"view", 1}}, ""},
      {{{"height", 0x1p63 - 1024}, {"view", 1}}, "（页面约 9223372036854774784 屏，现在在第 1 屏）"},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.answer.dump());
    std::string want = "Safari · 「」 ";
    if (!p.line.empty()) want += "\n" + p.line;
    EXPECT_EQ(web::render("Safari", p.answer).text, want);
  }
  EXPECT_EQ(web::render("Safari", json::array()).text, "Safari · 「」 ");
  EXPECT_EQ(web::render("Safari", {{"text", " \n "}}).text, "Safari · 「」 ");
  // The header clips the title to 60 and the address to 120.
  auto long_title = web::render("Safari", {{"title", std::string(70, 't')}, {"url", std::string(130, 'u')}}).text;
  EXPECT_EQ(long_title, "Safari · 「" + std::string(60, 't') + "…」 " + std::string(120, 'u') + "…");
}

TEST(WebAnswer, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string text;
    std::optional<json> want;
  };
  std::vector<Case> cases = {
      {R"({"t":"ab\ud83d"})", json{{"t", "ab\uFFFD"}}},
      {R"({"t":"\ud83d\ude00 ok"})", json{{"t", "😀 ok"}}},
      {R"({"t":"\ude00x\ud83dy"})", json{{"t", "\uFFFDx\uFFFDy"}}},
      {R"({"t":"\\ud83d"})", json{{"t", "\\ud83d"}}},  // an escaped backslash, not an escape
      {R"({"t":"\u00e9\n"})", json{{"t", "é\n"}}},
      {R"(["\ud83d\ud83d\ude00"])", json::array({"\uFFFD😀"})},
      {"not json", std::nullopt},
      {R"({"t":"\ud83d)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(web::parse_answer(c.text), c.want);
  }
}

TEST(WebAnswer, ReaderAnswerKeepsTheReadersCaps) {
  auto big = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back({{"n", i}, {"tag", "button"}});
  json options = json::array();
  for (int i = 0; i < 25; ++i) options.push_back(big("o", 40));
  // Within an element the junk starts at the fourth level: 124 more make the 127 JSON from outside may hold.
  std::string deep = big("[", 124) + big("]", 124), deeper = big("[", 125) + big("]", 125);
  struct Case {
    std::string text;
    std::optional<json> want;
  };
  std::vector<Case> cases = {
      // What is rendered stays; what is not goes.
      {json{{"url", "u"},
            {"title", "t"},
            {"scroll", 1},
            {"height", 2.5},
            {"view", 3},
            {"ready", "complete"},
            {"junk", json::array({1, 2})},
            {"items", json::array({{{"n", 0},
                                    {"tag", "select"},
                                    {"role", "r"},
                                    {"text", "Home"},
                                    {"type", "t"},
                                    {"hint", "h"},
                                    {"value", "v"},
                                    {"checked", false},
                                    {"options", json::array({"a", 1, "b"})},
                                    {"editable", true},
                                    {"disabled", true},
                                    {"focused", true},
                                    {"below", true},
                                    {"href", "h"},
                                    {"junk", "j"}}})},
            {"text", "p"}}
           .dump(),
       json{{"url", "u"},
            {"title", "t"},
            {"scroll", 1},
            {"height", 2.5},
            {"view", 3},
            {"items", json::array({{{"n", 0},
                                    {"tag", "select"},
                                    {"role", "r"},
                                    {"text", "Home"},
                                    {"type", "t"},
                                    {"hint", "h"},
                                    {"value", "v"},
                                    {"checked", false},
                                    {"options", json::array({"a", "b"})},
                                    {"editable", true},
                                    {"disabled", true},
                                    {"focused", true},
                                    {"below", true},
                                    {"href", "h"}}})},
            {"text", "p"}}},
      // 220 elements; fields cut to the reader's lengths, in characters.
      {json{{"items", many}}.dump(), json{{"items", json(std::vector<json>(many.begin(), many.begin() + 220))}}},
      {json{{"items", json::array({{{"text", big("é", 100)},
                                    {"hint", big("h", 50)},
                                    {"value", big("v", 200)},
                                    {"href", big("😀", 200)},
                                    {"tag", big("t", 100)},
                                    {"options", options}}})},
            {"text", big("y", 6000)},
            {"title", big("T", 5000)},
            {"error", big("e", 2000)}}
           .dump(),
       json{{"items", json::array({{{"text", big("é", 80)},
                                    {"hint", big("h", 40)},
                                    {"value", big("v", 120)},
                                    {"href", big("😀", 120)},
                                    {"tag", big("t", 80)},
                                    {"options", json(std::vector<json>(20, big("o", 30)))}}})},
            {"text", big("y", 5000)},
            {"title", big("T", 4096)},
            {"error", big("e", 1000)}}},
      // Values of the wrong type, or in the wrong place, are left out.
      {R"({"title":5,"scroll":"1","items":[1,"x",[2],{"n":"1","checked":"yes","options":"a"},{"n":1}],"text":{},)"
       R"("password":"true"})",
       json{{"items", json::array({nullptr, nullptr, nullptr, json::object(), {{"n", 1}}})}}},
      // Whether a password field is shown is kept for the guards, not rendered.
      {R"({"password":true,"view":900,"ready":"complete"})", json{{"password", true}, {"view", 900}}},
      {R"({"items":[{"n":0,"junk":)" + deep + R"(}],"deep":)" + deep + "}", json{{"items", json::array({{{"n", 0}}})}}},
      // One level more is not a reader's answer, skipped or not.
      {R"({"items":[{"n":0,"junk":)" + deeper + "}]}", std::nullopt},
      {big("[", 20000) + big("]", 20000), std::nullopt},
      {big("{\"z\":", 20000) + "0" + big("}", 20000), std::nullopt},
      {R"({"items":{"n":0},"error":"no_window"})", json{{"error", "no_window"}}},
      {"[1,2]", json()},
      {R"("text")", json()},
      {R"({"title":"ab\ud83d"})", json{{"title", "ab\uFFFD"}}},
      {"not json", std::nullopt},
      {R"({"items":[)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(web::reader_answer(c.text), c.want);
  }
  // What a reader answers renders as it did before the caps.
  json answer = {{"url", "https://example.test/"},
                 {"title", "Sign up"},
                 {"height", 3000},
                 {"view", 900},
                 {"items", json::array({{{"n", 0}, {"tag", "a"}, {"text", "Home"}, {"href", "https://example.test/"}},
                                        {{"n", 1}, {"tag", "input"}, {"type", "password"}, {"value", "••••"}}})},
                 {"text", "body"}};
  EXPECT_EQ(web::render("Safari", *web::reader_answer(answer.dump())).text, web::render("Safari", answer).text);
}

TEST(WebScripts, ScriptsTakeTheirSlotsOnce) {
  std::string_view s = web::kPageActScript;
  auto first = s.find("PARAMS");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(s.find("PARAMS", first + 1), std::string_view::npos);
  // The reader takes the mark it leaves once, as a JSON text.
  std::string reader = web::reader_script("m\"1");
  EXPECT_EQ(reader.find("READ_MARK"), std::string::npos);
  EXPECT_TRUE(reader.ends_with("})(\"m\\\"1\")")) << reader.substr(reader.size() - 20);
}

// A browser in the simulated Mac whose osascript is a recording script.
class WebFake : public WebTest {
 protected:
  std::filesystem::path program;

  void use(const std::string& body, int32_t front = kChromePid) {
    program = write_fake_program(home.path / "osascript", body);
    json w = world(front);
    w["programs"] = {{"osascript", program.string()}};
    load(w);
  }
  size_t runs() const { return testsupport::fake_calls(program).size(); }
  void number(const std::string& browser, web::Sel sel, std::vector<web::PageItem> items, bool password = false) {
    auto& n = web::numbered_pages();
    std::lock_guard lock(n.mu);
    n.by_tab[browser + ":" + web::sel_text(sel)] = {"no page carries this", std::move(items), password};
  }
  static std::filesystem::path write_fake_program(const std::filesystem::path& p, const std::string& body) {
    return testsupport::write_fake_program(p, body);
  }
};

TEST_F(WebFake, ChoosingTheBrowser) {
  auto with = [](std::vector<std::pair<int, std::string>> apps, int front) {
    json w = json::object();
    w["apps"] = json::array();
    for (auto& [pid, id] : apps) w["apps"].push_back({{"pid", pid}, {"bundle_id", id}, {"name", id + " app"}});
    w["frontmost"] = front;
    return w;
  };
  struct Case {
    json world;
    std::optional<std::string> name;
    std::string want;  // the row's name, or the error
  };
  auto all = with(
      {{1, "com.google.Chrome"}, {2, "com.apple.Safari"}, {3, "com.microsoft.edgemac"}, {4, "com.brave.Browser"}}, 0);
  std::vector<Case> cases = {
      {with({{1, "com.google.Chrome"}, {2, "com.apple.Safari"}}, 2), std::nullopt, "Safari"},
      {with({{1, "com.google.Chrome"}, {2, "com.apple.Safari"}}, 0), "", "Google Chrome"},
      {with({{3, "com.microsoft.edgemac"}, {4, "com.brave.Browser"}}, 0), std::nullopt, "Microsoft Edge"},
      {with({{3, "com.microsoft.edgemac"}, {4, "com.brave.Browser"}}, 4), std::nullopt, "Brave Browser"},
      {with({{5, "com.apple.Safari.other"}, {4, "com.brave.Browser"}}, 5), std::nullopt, "Brave Browser"},
      {all, "BRAVE ", "Brave Browser"},
      {all, "com.microsoft.edgemac", "Microsoft Edge"},
      {all, "com.apple.safari", "Safari"},
      {all, "google chrome", "Google Chrome"},
      {all, "e", "Google Chrome"},
      {all, "edge", "Microsoft Edge"},
      {all, "firefox", "invalid_args: browser \"firefox\": chrome / safari / edge / brave"},
      {all, "Fire\"fox", "invalid_args: browser \"fire\\\"fox\": chrome / safari / edge / brave"},
      {with({}, 0), std::nullopt, "no_app: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world.dump() + " " + c.name.value_or("(none)"));
    load(c.world);
    auto b = web::pick(c.name);
    if (b) {
      EXPECT_EQ(b->name, c.want);
      EXPECT_EQ(b->dialect == Dialect::Safari, c.want == "Safari");
      EXPECT_GT(b->app.pid, 0);
    } else {
      std::string got = describe(outcome(tools::to_dispatched("mac:web_tabs", std::unexpected(b.error()))));
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    }
  }
}

TEST_F(WebFake, PageAnswersThatAreNotJson) {
  use("printf 'oops, %s\\n' \"$(printf 'x%.0s' $(seq 1 200))\"");
  auto o = web_call("mac:web_read", json::object());
  EXPECT_EQ(o.error, "page answered: oops, " + std::string(154, 'x') + "…");
  use("printf '{\"error\":\"no_window\"}\\n'");
  EXPECT_EQ(web_call("mac:web_read", json::object()).error, "no_window: 浏览器没有打开的窗口（用 open 打开一个网址）");
  use("printf '{\"error\":\"something else\"}\\n'");
  EXPECT_EQ(web_call("mac:web_read", json::object()).error, "something else");
  // A failed read leaves the tab's numbers as they were.
  number("Google Chrome", std::nullopt, {{"button", "", "Keep"}});
  use("echo 'execution error: boom (-1)' >&2; exit 1");
  EXPECT_EQ(web_call("mac:web_read", json::object()).error, "browser: execution error: boom (-1)");
  auto& n = web::numbered_pages();
  std::lock_guard lock(n.mu);
  EXPECT_EQ(n.by_tab["Google Chrome:None"].items.size(), 1u);
}

// A page that answers the reader with millions of nested levels, arrays or
// objects, up to the longest answer the runner takes: the read fails as for
// any answer that is not JSON, and the levels past the bound JSON from
// outside may nest cost nothing. Unbounded, the answer filter kept a frame
// per level: 16 MiB of "[" raised the peak by some 470 MiB.
TEST_F(WebFake, ADeeplyNestedAnswerFailsAsNotJsonWithoutAFramePerLevel) {
  const std::string size = std::to_string((16u << 20) - 1);  // and a line feed: the runner's cap
  struct Case {
    std::string program, start;
  };
  // Objects first: what the allocator keeps of the first case serves the
  // second, whose peak then shows less.
  std::vector<Case> cases = {
      {"yes '{\"z\":' | tr -d '\\n' | head -c " + size + "; echo",
       [] {
         std::string s;
         while (s.size() < 200) s += R"({"z":)";
         return s;
       }()},
      {"head -c " + size + " /dev/zero | tr '\\0' '['; echo", std::string(200, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.substr(0, 10));
    use(c.program);
    number("Google Chrome", std::nullopt, {{"button", "", "Keep"}});
    const long long rss_before = testsupport::rss_kib();
    testsupport::reset_peak();
    const long long peak_before = testsupport::peak_kib();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(web_call("mac:web_read", json::object()).error, "page answered: " + state::clip(c.start, 160));
    const long long peak = testsupport::peak_kib() - peak_before, kept = testsupport::rss_kib() - rss_before;
    std::cout << "three reads of 16 MiB nested " << c.start.substr(0, 5) << "…: peak +" << (peak >> 10)
              << " MiB, kept +" << (kept >> 10) << " MiB\n";
    // The answer as read from the pipe, up to three times its size while its
    // buffer grows (the old one and the new one of twice the size). Under
    // AddressSanitizer the freed answers wait in its quarantine (256 MiB by
    // default) in this process. What stays resident afterwards is the
    // allocator's choice (it may keep the room of grown answers): shown, not
    // bounded.
    constexpr long long kQuarantineKib = testsupport::kAddressSanitizer ? 256 << 10 : 0;
    EXPECT_LT(peak, (80 << 10) + kQuarantineKib) << "peak grew by " << peak << " KiB";
    // The failed reads left the tab's numbers as they were.
    auto& n = web::numbered_pages();
    std::lock_guard lock(n.mu);
    EXPECT_EQ(n.by_tab["Google Chrome:None"].items.size(), 1u);
  }
}

TEST_F(WebFake, RefusalsBeforeThePage) {
  use("echo '{\"ok\":true}'");
  number("Google Chrome", std::nullopt,
         {{"input", "email", ""}, {"input", "password", ""}, {"button", "", "Delete account now please"}});
  number("Safari", web::TabWinId{5, 2}, {{"button", "", "Send"}});
  // A read that saw a password field it did not number (in a shadow root, a frame).
  number("Safari", web::TabWinId{6, 1}, {{"input", "email", ""}}, true);
  struct Case {
    json args;
    std::string want;
  };
  const std::string read_first = "先 read 这个页面，再按编号操作（编号每次都会重排，用最新一次的）";
  std::vector<Case> cases = {
      {{{"action", "click"}}, "invalid_args: click 要 index"},
      {{{"action", "click"}, {"real", true}}, "invalid_args: click 要 index"},
      {{{"action", "fill"}, {"text", "x"}}, "invalid_args: fill 要 index"},
      {{{"action", "fill"}, {"index", 1}, {"text", "x"}}, "password_field: 密码不替用户填——请他自己输入，好了告诉你"},
      {{{"action", "key"}, {"key", "Enter"}, {"index", 0}}, "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "Enter"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      // As real input, every spelling of the Return key is Enter.
      {{{"action", "key"}, {"key", "Return"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "enter"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "ENTER"}, {"index", 0}, {"real", true}},
       "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "cmd+Return"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "kp_enter"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "Shift+Kp_Enter"}, {"real", true}}, "password_field: 这是登录表单，让用户自己登录"},
      // A real key the chord reader does not know is refused as written, before anything happens.
      {{{"action", "key"}, {"key", "Shift+Kp_Entr"}, {"real", true}},
       "invalid_args: unknown key \"Kp_Entr\" — use names like Return, Tab, Escape, Down, a, 1"},
      {{{"action", "key"}, {"key", "ArrowSideways"}, {"index", 0}, {"real", true}},
       "invalid_args: unknown key \"ArrowSideways\" — use names like Return, Tab, Escape, Down, a, 1"},
      {{{"action", "key"}, {"key", "Enter+a"}, {"real", true}},
       "invalid_args: unknown modifier \"Enter\" (cmd / shift / ctrl / alt / fn)"},
      {{{"action", "key"}, {"real", true}}, "invalid_args: empty key"},
      {{{"action", "key"}, {"key", "Enter"}, {"index", 0}, {"window_id", 6}, {"tab", 1}, {"browser", "safari"}},
       "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "key"}, {"key", "Return"}, {"window_id", 6}, {"tab", 1}, {"browser", "safari"}, {"real", true}},
       "password_field: 这是登录表单，让用户自己登录"},
      {{{"action", "click"}, {"index", 3}}, read_first},
      {{{"action", "fill"}, {"index", 3}}, read_first},
      {{{"action", "open"}, {"index", 3}, {"url", "https://x.test"}}, read_first},
      {{{"action", "zoom"}, {"index", 1}}, "invalid_args: action \"zoom\": open / click / fill / key / scroll / back"},
      {{{"action", "Zoom"}}, "invalid_args: action \"zoom\": open / click / fill / key / scroll / back"},
      {json::object(), "invalid_args: action \"\": open / click / fill / key / scroll / back"},
      {{{"action", "click"}, {"index", 2}},
       "asks computer_use_sensitive: 会在「Google Chrome」里点「Delete account now p…」，做了收不回"},
      {{{"action", "key"}, {"key", "a"}, {"index", 2}, {"real", true}},
       "asks computer_use_sensitive: 会在「Google Chrome」里点「Delete account now p…」，做了收不回"},
      {{{"action", "click"}, {"index", 0}, {"window", 5}, {"tab", 2}, {"browser", "safari"}}, read_first},
      {{{"action", "click"}, {"index", 0}, {"window_id", 5}, {"tab", 2}, {"browser", "safari"}, {"tab_id", 1}},
       read_first},
      {{{"action", "CLICK"}, {"index", 0}, {"window_id", 5}, {"tab", 2}, {"browser", "safari"}},
       "asks computer_use_sensitive: 会在「Safari」里点「Send」，做了收不回"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto o = web_call("mac:web_act", c.args);
    EXPECT_EQ(describe(o), c.want);
    EXPECT_EQ(runs(), 0u) << "reached the page";
    EXPECT_TRUE(note().is_null()) << "marker written: " << note().dump();
  }
  // "open" notes what it was asked before it checks the address.
  auto o = web_call("mac:web_act", {{"action", "open"}, {"url", "ftp://x.test/file"}});
  EXPECT_EQ(o.error, "invalid_args: open 要 http(s):// 开头的网址");
  EXPECT_EQ(note()["what"], "打开 ftp://x.test/file");
  EXPECT_EQ(note()["app"], "Google Chrome");
  EXPECT_EQ(runs(), 0u);
  // An address holding a NUL never reaches osascript, whose argument would end at it.
  o = web_call("mac:web_act", {{"action", "open"}, {"url", std::string("https://x.test/\0-rest", 21)}});
  EXPECT_EQ(o.error, "invalid_args: open 的网址里不能有 NUL 字符");
  EXPECT_EQ(runs(), 0u);
}

TEST_F(WebFake, WebTabsParsesTheList) {
  std::string lines;
  for (int i = 1; i <= 70; ++i)
    lines += "7\t" + std::to_string(i) + "\t" + (i == 2 ? "true" : "false") + "\tT" + std::to_string(i) +
             "\thttp://x.test/" + std::to_string(i) + "\\n";
  use("printf 'junk line\\n9\\tx\\tfalse\\tbad\\turl\\n" + std::string("1\\t2\\ttrue\\t") + std::string(90, 'T') +
      "\\t" + std::string(170, 'u') + "\\r\\n" + lines + "'");
  auto o = web_call("mac:web_tabs", {{"browser", "chrome"}, {"window", "not read"}});
  EXPECT_EQ(o.error, "invalid_args: mac:web_tabs: invalid type: string \"not read\", expected u32");
  o = web_call("mac:web_tabs", {{"browser", "chrome"}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["browser"], "Google Chrome");
  auto& tabs = o.result["tabs"];
  ASSERT_EQ(tabs.size(), 60u);
  EXPECT_EQ(tabs[0], (json{{"window_id", 1},
                           {"tab_id", 2},
                           {"active", true},
                           {"title", std::string(80, 'T') + "…"},
                           {"url", std::string(160, 'u') + "…"}}));
  EXPECT_EQ(tabs[2],
            (json{{"window_id", 7}, {"tab_id", 2}, {"active", true}, {"title", "T2"}, {"url", "http://x.test/2"}}));
  EXPECT_EQ(tabs[59]["tab_id"], 59);
  EXPECT_TRUE(note().is_null()) << "web_tabs writes no marker";
  // Safari answers with positions.
  o = web_call("mac:web_tabs", {{"browser", "safari"}});
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(o.result["tabs"][2],
            (json{{"window_id", 7}, {"tab", 2}, {"active", true}, {"title", "T2"}, {"url", "http://x.test/2"}}));
  // The script went out as the catalogue has it.
  auto calls = testsupport::fake_calls(program);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 3u);
  EXPECT_EQ(calls[1][0], "-e");
  EXPECT_EQ(calls[1][2], "");
  EXPECT_NE(calls[1][1].find("set a to index of current tab of w\n"), std::string::npos);
  EXPECT_NE(calls[1][1].find("& sep & t & sep & (t = a) & sep & (name of tb) & sep &"), std::string::npos);
}

}  // namespace
