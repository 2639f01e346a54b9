#include "tools/cua/web/web.h"

#include <charconv>
#include <utility>

#include "platform/programs.h"
#include "tools/cua/missing_tcc.h"
#include "tools/cua/state/snapshot.h"
#include "tools/cua/text.h"
#include "util/child.h"
#include "util/text.h"

namespace tools::cua::web {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTimeoutText =
    "browser_timeout: 浏览器没回应（第一次用时 macOS 会问能不能控制它——请用户在弹窗里点「好」；或者这个页面卡住了）";
constexpr std::string_view kTooLongText =
    "browser_too_long: 浏览器的回答超过 16 MiB，没有收下（页面或标签页列表太大了；换个小点的页面，或关掉些标签页）";
constexpr size_t kMaxTabs = 60;
// What the runner keeps of each of osascript's streams.
constexpr size_t kAnswerCap = 16u << 20;

// Replaces every "{name}" slot of a template.
std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> slots) {
  std::string out(tmpl);
  for (auto [name, value] : slots) {
    std::string key = "{" + std::string(name) + "}";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  }
  return out;
}

constexpr std::string_view kJsSafari =
    "on run argv\n"
    "tell application \"Safari\"\n"
    "if (count of windows) is 0 then return \"{\\\"error\\\":\\\"no_window\\\"}\"\n"
    "return do JavaScript (item 1 of argv) in {tab}\n"
    "end tell\n"
    "end run";

constexpr std::string_view kJsChromium =
    "on run argv\n"
    "tell application \"{app}\"\n"
    "if (count of windows) is 0 then return \"{\\\"error\\\":\\\"no_window\\\"}\"\n"
    "return execute {tab} javascript (item 1 of argv)\n"
    "end tell\n"
    "end run";

constexpr std::string_view kTabs =
    "on run argv\n"
    "set sep to (character id 9)\n"
    "tell application \"{app}\"\n"
    "set out to \"\"\n"
    "repeat with w in windows\n"
    "set a to {active}\n"
    "set t to 0\n"
    "repeat with tb in tabs of w\n"
    "set t to t + 1\n"
    "set out to out & (id of w) & sep & {tabfield} & sep & (t = a) & sep & ({titleprop} of tb) & sep & (URL of tb) "
    "& linefeed\n"
    "end repeat\n"
    "end repeat\n"
    "return out\n"
    "end tell\n"
    "end run";

constexpr std::string_view kOpenHereSafari =
    "on run argv\n"
    "tell application \"Safari\"\n"
    "if (count of windows) is 0 then make new document\n"
    "set URL of {tab} to (item 1 of argv)\n"
    "return \"\"\n"
    "end tell\n"
    "end run";

constexpr std::string_view kOpenHereChromium =
    "on run argv\n"
    "set sep to (character id 9)\n"
    "tell application \"{app}\"\n"
    "if (count of windows) is 0 then make new window\n"
    "set tb to {tab}\n"
    "set URL of tb to (item 1 of argv)\n"
    "return \"\"\n"
    "end tell\n"
    "end run";

constexpr std::string_view kOpenNewSafari =
    "on run argv\n"
    "set sep to (character id 9)\n"
    "tell application \"Safari\"\n"
    "if (count of windows) is 0 then make new document\n"
    "set w to front window\n"
    "tell w\n"
    "set nt to (make new tab at end of tabs with properties {URL:(item 1 of argv)})\n"
    "set current tab to nt\n"
    "end tell\n"
    "return ((id of w) as text) & sep & ((index of nt) as text)\n"
    "end tell\n"
    "end run";

constexpr std::string_view kOpenNewChromium =
    "on run argv\n"
    "set sep to (character id 9)\n"
    "tell application \"{app}\"\n"
    "if (count of windows) is 0 then make new window\n"
    "set w to front window\n"
    "set nt to make new tab at end of tabs of w with properties {URL:(item 1 of argv)}\n"
    "return ((id of w) as text) & sep & ((id of nt) as text)\n"
    "end tell\n"
    "end run";

constexpr std::string_view kFront =
    "on run argv\n"
    "set sep to (character id 9)\n"
    "tell application \"{app}\"\n"
    "set w to front window\n"
    "set tb to {front}\n"
    "return ((id of w) as text) & sep & ({number} as text)\n"
    "end tell\n"
    "end run";

// Brings a tab to the front: its window in front, the tab current in it.
constexpr std::string_view kBringSafari =
    "on run argv\n"
    "tell application \"Safari\"\n"
    "set w to {window}\n"
    "set current tab of w to {tab}\n"
    "set index of w to 1\n"
    "return \"\"\n"
    "end tell\n"
    "end run";

// Chromium's windows make a tab active by its position, which an id does not give.
constexpr std::string_view kBringChromium =
    "on run argv\n"
    "tell application \"{app}\"\n"
    "set w to {window}\n"
    "set tid to id of {tab}\n"
    "set i to 0\n"
    "repeat with tb in tabs of w\n"
    "set i to i + 1\n"
    "if id of tb is tid then set active tab index of w to i\n"
    "end repeat\n"
    "set index of w to 1\n"
    "return \"\"\n"
    "end tell\n"
    "end run";

// A decimal unsigned 64-bit number, a leading "+" allowed.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first `n` tab-separated fields (fewer when the text has fewer); the
// last one keeps any further tabs.
std::vector<std::string_view> split_tabs(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto at = s.find('\t');
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Standard error decides what a run that printed nothing means.
ToolError classify(std::string_view err) {
  std::string lower = util::lower(err);
  if (lower.find("javascript through applescript is turned off") != std::string::npos ||
      lower.find("allow javascript from apple events") != std::string::npos)
    return failed("missing_setting:browser_js");
  if (err.find("-1743") != std::string_view::npos ||
      lower.find("not authorized to send apple events") != std::string::npos)
    return failed(std::string(kMissingBrowserAutomation));
  return failed("browser: " + state::clip(text::trim(err), 200));
}

}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

const std::vector<BrowserKind>& browsers() {
  static const std::vector<BrowserKind> rows = {
      {"com.google.Chrome", "Google Chrome", Dialect::Chromium},
      {"com.apple.Safari", "Safari", Dialect::Safari},
      {"com.microsoft.edgemac", "Microsoft Edge", Dialect::Chromium},
      {"com.brave.Browser", "Brave Browser", Dialect::Chromium},
  };
  return rows;
}

ToolError failed(std::string message) { return ToolError::failed(std::move(message)); }

std::string tab_ref(Dialect dialect, const Sel& sel) {
  if (!sel) return dialect == Dialect::Safari ? "current tab of front window" : "active tab of front window";
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TabId>)
          return "tab id " + std::to_string(s.tab_id) + " of window id " + std::to_string(s.window_id);
        else if constexpr (std::is_same_v<T, TabWinId>)
          return "tab " + std::to_string(s.tab) + " of window id " + std::to_string(s.window_id);
        else
          return "tab " + std::to_string(s.tab) + " of window " + std::to_string(s.window);
      },
      *sel);
}

std::string window_ref(const TabSel& sel) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TabAt>)
          return "window " + std::to_string(s.window);
        else
          return "window id " + std::to_string(s.window_id);
      },
      sel);
}

json tab_json(const TabSel& sel) {
  json out = json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TabId>) {
          out["tab_id"] = s.tab_id;
          out["window_id"] = s.window_id;
        } else if constexpr (std::is_same_v<T, TabWinId>) {
          out["tab"] = s.tab;
          out["window_id"] = s.window_id;
        } else {
          out["tab"] = s.tab;
          out["window"] = s.window;
        }
      },
      sel);
  return out;
}

std::string sel_text(const Sel& sel) {
  if (!sel) return "None";
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        auto two = [](std::string_view kind, uint64_t a, uint64_t b) {
          return "Some(" + std::string(kind) + "(" + std::to_string(a) + ", " + std::to_string(b) + "))";
        };
        if constexpr (std::is_same_v<T, TabId>)
          return two("Id", s.window_id, s.tab_id);
        else if constexpr (std::is_same_v<T, TabWinId>)
          return two("WinId", s.window_id, s.tab);
        else
          return two("At", s.window, s.tab);
      },
      *sel);
}

std::optional<TabSel> parse_sel(Dialect dialect, std::string_view raw) {
  auto fields = split_tabs(text::trim(raw), 3);
  if (fields.size() < 2) return std::nullopt;
  auto a = parse_u64(text::trim(fields[0]));
  auto b = parse_u64(text::trim(fields[1]));
  if (!a || !b) return std::nullopt;
  if (dialect == Dialect::Chromium) return TabId{*a, *b};
  if (*b > UINT32_MAX) return std::nullopt;  // no such position
  return TabWinId{*a, static_cast<uint32_t>(*b)};
}

Sel sel_from(const args::WebWire& w) {
  if (w.window_id && w.tab_id) return TabId{*w.window_id, *w.tab_id};
  if (w.window_id && w.tab) return TabWinId{*w.window_id, *w.tab};
  if (w.window_id) return std::nullopt;
  if (w.tab) return TabAt{w.window.value_or(1), *w.tab};
  return std::nullopt;
}

std::expected<std::string, ToolError> osa(std::string_view script, std::string_view arg,
                                          std::chrono::milliseconds limit) {
  util::child::Spec spec;
  spec.program = platform::program_path("osascript");
  spec.args = {"-e", std::string(script), std::string(arg)};
  spec.in = util::child::Stdio::Inherit;
  util::child::RunOptions options;
  options.timeout = limit;
  options.kill_on_timeout = true;  // killed and reaped before we answer
  options.cap = kAnswerCap;        // past it the rest is drained and dropped
  auto ran = util::child::run(std::move(spec), options);
  if (!ran) return std::unexpected(failed("osascript: " + ran.error().long_text()));
  if (ran->timed_out()) return std::unexpected(failed(std::string(kTimeoutText)));
  // A cut answer would pass for a page's bad JSON or a short tab list. A cut
  // standard error still holds its first 200 characters and the codes.
  if (ran->out_capped) return std::unexpected(failed(std::string(kTooLongText)));
  if (ran->err_capped)  // the cut may have split a character
    for (int k = 0; k < 3 && !util::is_valid_utf8(ran->err); ++k) ran->err.pop_back();
  // A stream that could not be read to its end, or is not UTF-8, counts as empty.
  std::string out = !ran->out_unread && util::is_valid_utf8(ran->out) ? std::move(ran->out) : std::string();
  std::string err = !ran->err_unread && util::is_valid_utf8(ran->err) ? std::move(ran->err) : std::string();
  if (blank(err) || !blank(out)) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  return std::unexpected(classify(err));
}

std::expected<Browser, ToolError> pick(const std::optional<std::string>& name) {
  const auto& rows = browsers();
  std::string want = name ? util::lower(text::trim(*name)) : std::string();
  const BrowserKind* row = nullptr;
  if (!want.empty()) {
    for (const auto& r : rows) {
      if (util::lower(r.name).find(want) != std::string::npos ||
          util::lower(r.bundle_id).find(want) != std::string::npos) {
        row = &r;
        break;
      }
    }
    if (!row)
      return std::unexpected(
          ToolError::invalid_args("browser " + util::quoted(want) + ": chrome / safari / edge / brave"));
  } else {
    json apps = state::apps_json(false);
    json running =
        apps.is_object() && apps.contains("running") && apps["running"].is_array() ? apps["running"] : json::array();
    auto entry_of = [&](std::string_view bundle) -> const json* {
      for (const auto& e : running) {
        if (!e.is_object()) continue;
        auto b = e.find("bundle_id");
        if (b != e.end() && b->is_string() && b->get_ref<const std::string&>() == bundle) return &e;
      }
      return nullptr;
    };
    for (const auto& r : rows) {
      const json* e = entry_of(r.bundle_id);
      if (!e) continue;
      auto active = e->find("active");
      if (active != e->end() && active->is_boolean() && active->get<bool>()) {
        row = &r;
        break;
      }
    }
    for (const auto& r : rows) {
      if (row) break;
      if (entry_of(r.bundle_id)) row = &r;
    }
    if (!row) row = &rows.front();
  }
  auto app = state::resolve_app(row->bundle_id);
  if (!app) return std::unexpected(app.error());
  return Browser{std::move(*app), std::string(row->name), row->dialect};
}

std::string script_js(const Browser& b, const Sel& sel) {
  std::string ref = tab_ref(b.dialect, sel);
  if (b.safari()) return fill(kJsSafari, {{"tab", ref}});
  return fill(kJsChromium, {{"app", b.name}, {"tab", ref}});
}

std::string script_tabs(const Browser& b) {
  if (b.safari())
    return fill(kTabs,
                {{"app", b.name}, {"active", "index of current tab of w"}, {"tabfield", "t"}, {"titleprop", "name"}});
  return fill(
      kTabs,
      {{"app", b.name}, {"active", "active tab index of w"}, {"tabfield", "(id of tb)"}, {"titleprop", "title"}});
}

std::string script_open_here(const Browser& b, const Sel& sel) {
  std::string ref = tab_ref(b.dialect, sel);
  if (b.safari()) return fill(kOpenHereSafari, {{"tab", ref}});
  return fill(kOpenHereChromium, {{"app", b.name}, {"tab", ref}});
}

std::string script_open_new(const Browser& b) {
  if (b.safari()) return std::string(kOpenNewSafari);
  return fill(kOpenNewChromium, {{"app", b.name}});
}

std::string script_front(const Browser& b) {
  if (b.safari()) return fill(kFront, {{"app", "Safari"}, {"front", "current tab of w"}, {"number", "(index of tb)"}});
  return fill(kFront, {{"app", b.name}, {"front", "active tab of w"}, {"number", "(id of tb)"}});
}

std::string script_bring(const Browser& b, const TabSel& sel) {
  std::string tab = tab_ref(b.dialect, sel), window = window_ref(sel);
  if (b.safari()) return fill(kBringSafari, {{"window", window}, {"tab", tab}});
  return fill(kBringChromium, {{"app", b.name}, {"window", window}, {"tab", tab}});
}

std::expected<std::string, ToolError> js(const Browser& b, const Sel& sel, std::string_view script) {
  return osa(script_js(b, sel), script, timings().page_limit);
}

std::expected<json, ToolError> tabs(const Browser& b) {
  auto answer = osa(script_tabs(b), "", timings().tabs_limit);
  if (!answer) return std::unexpected(answer.error());
  json list = json::array();
  std::string_view rest = *answer;
  while (!rest.empty() && list.size() < kMaxTabs) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto f = split_tabs(line, 5);
    if (f.size() < 5) continue;
    auto sel = parse_sel(b.dialect, std::string(f[0]) + "\t" + std::string(f[1]));
    if (!sel) continue;
    json entry = tab_json(*sel);
    entry["active"] = f[2] == "true";
    entry["title"] = state::clip(f[3], 80);
    entry["url"] = state::clip(f[4], 160);
    list.push_back(std::move(entry));
  }
  json out = json::object();
  out["browser"] = b.name;
  out["tabs"] = std::move(list);
  return out;
}

ToolResult tabs_work(const std::optional<std::string>& browser) {
  auto b = pick(browser);
  if (!b) return std::unexpected(b.error());
  return tabs(*b);
}

}  // namespace tools::cua::web
