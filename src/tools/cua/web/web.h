// The browser tools: Chrome, Safari, Edge and Brave driven from outside
// through osascript. A tab is read by an injected page script that numbers
// its interactive elements (attribute "data-tamo") and acted on by a second
// script that finds them by that number; the numbers of each tab's last read
// are kept in numbered_pages(). Everything here blocks; the tool entry runs it on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tools/core/types.h"
#include "tools/cua/args.h"
#include "tools/cua/state/state.h"

namespace tools::cua::web {

struct Timings {
  std::chrono::milliseconds page_limit{25'000};   // page scripts, opening a URL or a new tab
  std::chrono::milliseconds front_limit{10'000};  // the front-tab script
  std::chrono::milliseconds tabs_limit{60'000};   // the tab list
  std::chrono::milliseconds settle_first{500};
  std::chrono::milliseconds settle_poll{300};
  std::chrono::milliseconds settle_max{6000};
};
// Tests may shrink these before use.
Timings& timings();

enum class Dialect : uint8_t { Chromium, Safari };

struct BrowserKind {
  std::string_view bundle_id;
  std::string_view name;  // what every script addresses with `tell application`
  Dialect dialect;
};
// Chrome, Safari, Edge, Brave, in this order (the order decides the choice).
const std::vector<BrowserKind>& browsers();

struct Browser {
  state::AppHit app;
  std::string name;  // the row's application name
  Dialect dialect = Dialect::Chromium;
  bool safari() const { return dialect == Dialect::Safari; }
};

// A tab addressed by window id and tab id.
struct TabId {
  uint64_t window_id = 0, tab_id = 0;
  bool operator==(const TabId&) const = default;
};
// A tab addressed by window id and tab position.
struct TabWinId {
  uint64_t window_id = 0;
  uint32_t tab = 0;
  bool operator==(const TabWinId&) const = default;
};
// A tab addressed by window position and tab position.
struct TabAt {
  uint32_t window = 0, tab = 0;
  bool operator==(const TabAt&) const = default;
};
using TabSel = std::variant<TabId, TabWinId, TabAt>;
// Absent: the front tab of the front window.
using Sel = std::optional<TabSel>;

std::string tab_ref(Dialect dialect, const Sel& sel);
// The window holding a named tab: "window id {}" or "window {}".
std::string window_ref(const TabSel& sel);
nlohmann::json tab_json(const TabSel& sel);
// "None", or e.g. "Some(WinId(3712, 2))".
std::string sel_text(const Sel& sel);
// The first two tab-separated fields of an answer as a selection (Id for
// Chromium, WinId for Safari); absent unless both are decimal numbers.
std::optional<TabSel> parse_sel(Dialect dialect, std::string_view text);
// The selection the arguments name.
Sel sel_from(const args::WebWire& wire);

ToolError failed(std::string message);

// Runs /usr/bin/osascript -e <script> <argument> and returns its output less
// every trailing line feed; a standard error that says why the browser
// refused becomes the matching error text.
std::expected<std::string, ToolError> osa(std::string_view script, std::string_view arg,
                                          std::chrono::milliseconds limit);

// The browser a call works on: the one named, else the frontmost browser,
// else the first one running, else Google Chrome.
std::expected<Browser, ToolError> pick(const std::optional<std::string>& name);

// The scripts, as sent.
std::string script_js(const Browser& b, const Sel& sel);
std::string script_tabs(const Browser& b);
std::string script_open_here(const Browser& b, const Sel& sel);
std::string script_open_new(const Browser& b);
std::string script_front(const Browser& b);
// Brings the tab to the front: its window in front of the others, the tab
// current in it. A positional window reference then names another window.
std::string script_bring(const Browser& b, const TabSel& sel);

// Runs a JavaScript text in the tab; its value as text.
std::expected<std::string, ToolError> js(const Browser& b, const Sel& sel, std::string_view script);
// js, then the answer read as JSON; {"error": …} answers become failures.
std::expected<nlohmann::json, ToolError> js_json(const Browser& b, const Sel& sel, std::string_view script);
// Reads a page's JSON answer; a lone UTF-16 surrogate escape becomes U+FFFD.
std::optional<nlohmann::json> parse_answer(std::string_view text);
// Reads the reader's answer as parse_answer does, keeping only what is
// rendered, within the reader's caps (220 elements, each field cut to its
// length) whatever the page answered; an answer that is not an object reads
// as null.
std::optional<nlohmann::json> reader_answer(std::string_view text);

// {"browser", "tabs"}: at most 60 tabs, in window order.
std::expected<nlohmann::json, ToolError> tabs(const Browser& b);

// What numbered_pages() keeps of one numbered element.
struct PageItem {
  std::string tag, type, text;
  bool operator==(const PageItem&) const = default;
};
// One read of a tab: the mark the reader left on the document it read (an
// action checks it is still there, so that a tab switched or loaded since
// is never acted on by these numbers), the numbered elements, and whether a
// password field was shown anywhere, numbered or not (in an open shadow
// root, a same-origin frame, further down the page).
struct NumberedPage {
  std::string read;
  std::vector<PageItem> items;
  bool password = false;
};
struct NumberedMap {
  std::mutex mu;
  std::unordered_map<std::string, NumberedPage> by_tab;  // "<app>:<sel_text>"
};
// The process-wide store, built on first use and never freed.
NumberedMap& numbered_pages();
std::string numbered_key(const Browser& b, const Sel& sel);

// The injected scripts: the reader's "READ_MARK" is the mark it leaves, the
// actor's "PARAMS" its parameters, each a JSON value.
extern const std::string_view kPageReaderScript;
extern const std::string_view kPageActScript;
// The reader leaving this mark.
std::string reader_script(std::string_view mark);
// A mark no page can guess: 32 hex digits of fresh random bits.
std::string fresh_mark();

struct Rendered {
  std::string text;
  std::vector<PageItem> items;
};
// The reader's answer as text lines for the model.
Rendered render(std::string_view app_name, const nlohmann::json& answer);

// Fields of a page script's answer: empty, `otherwise` or none when the answer
// is not an object or the field is missing or of another type.
std::string text_at(const nlohmann::json& o, const char* key);
double number_at(const nlohmann::json& o, const char* key, double otherwise);
std::optional<bool> flag_at(const nlohmann::json& o, const char* key);

// Reads the tab and replaces its numbered_pages() entry.
std::expected<std::string, ToolError> read(const Browser& b, const Sel& sel);
// Waits (bounded) for the page to finish loading.
void await_loaded(const Browser& b, const Sel& sel);
// await_loaded, then reads the page.
std::expected<std::string, ToolError> settle(const Browser& b, const Sel& sel);

struct WebAct {
  std::string action;  // lower-cased
  std::optional<uint64_t> index;
  std::optional<std::string> text, key, direction, url;
  std::optional<double> pages;
  bool new_tab = true;
  bool real = false;
};
WebAct web_act(const args::WebWire& wire);

struct ActDone {
  std::string did;
  std::string page;
  Sel tab;
};
std::expected<ActDone, ToolError> act(const Browser& b, const Sel& sel, const WebAct& a,
                                      const std::vector<std::string>& grants);

// The blocking bodies of the three tools.
ToolResult tabs_work(const std::optional<std::string>& browser);
ToolResult read_work(const args::WebWire& wire);
ToolResult act_work(const args::WebWire& wire, const std::vector<std::string>& grants);

}  // namespace tools::cua::web
