// The page reader: runs the reader script in a tab, renders its answer as
// numbered lines and remembers the numbered elements per tab.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "tools/cua/state/snapshot.h"
#include "tools/cua/text.h"
#include "tools/cua/web/web.h"

namespace tools::cua::web {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoWindowText = "no_window: 浏览器没有打开的窗口（用 open 打开一个网址）";

std::string text_at(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_at(const json& o, const char* key, double otherwise) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : otherwise;
}

bool is_true(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int escape_at(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = util::hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Turns every escape of an unpaired UTF-16 surrogate into one of U+FFFD, so
// that one broken character cannot spoil a whole answer. Backslashes only
// occur inside strings in JSON, so escapes can be walked without tracking
// string state.
std::string mend_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    int u = escape_at(s, i);
    if (u < 0) {  // some other escape: copy it whole
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (high) {
      int next = escape_at(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (high || low) {
      out += "\\uFFFD";
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A mark no other read leaves: this process's random prefix and a count.
std::string fresh_mark() {
  static const std::string prefix = [] {
    std::random_device rd;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  static std::atomic<uint64_t> count{0};
  return prefix + "-" + std::to_string(++count);
}

}  // namespace

NumberedMap& numbered_pages() {
  static NumberedMap* m = new NumberedMap;  // leaked: abandoned browser work may still reach it
  return *m;
}

std::string numbered_key(const Browser& b, const Sel& sel) { return b.name + ":" + sel_text(sel); }

std::optional<json> parse_answer(std::string_view text) {
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  parsed = json::parse(mend_surrogates(text), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::expected<json, ToolError> js_json(const Browser& b, const Sel& sel, std::string_view script) {
  auto answer = js(b, sel, script);
  if (!answer) return std::unexpected(answer.error());
  auto value = parse_answer(*answer);
  if (!value) return std::unexpected(failed("page answered: " + state::clip(*answer, 160)));
  if (value->is_object()) {
    auto err = value->find("error");
    if (err != value->end() && err->is_string()) {
      if (err->get_ref<const std::string&>() == "no_window") return std::unexpected(failed(std::string(kNoWindowText)));
      return std::unexpected(failed(err->get<std::string>()));
    }
  }
  return std::move(*value);
}

Rendered render(std::string_view app_name, const json& answer) {
  static const json kEmpty = json::object();
  const json& a = answer.is_object() ? answer : kEmpty;
  Rendered out;
  std::string& t = out.text;
  t = std::string(app_name) + " · 「" + state::clip(text_at(a, "title"), 60) + "」 " +
      state::clip(text_at(a, "url"), 120);

  double height = number_at(a, "height", 0), scroll = number_at(a, "scroll", 0), view = number_at(a, "view", 1);
  // A viewport without height has no screens to count, and figures a page
  // made up (a tiny viewport, a huge offset) none that a whole number holds.
  if (view > 0 && height > 1.2 * view) {
    double screens = std::ceil(height / view), at = std::floor(scroll / view) + 1;
    auto whole = [](double d) { return std::isfinite(d) && d >= -0x1p63 && d < 0x1p63; };
    if (whole(screens) && whole(at))
      t += "\n（页面约 " + std::to_string(static_cast<int64_t>(screens)) + " 屏，现在在第 " +
           std::to_string(static_cast<int64_t>(at)) + " 屏）";
  }

  auto items = a.find("items");
  if (items != a.end() && items->is_array()) {
    for (const auto& item : *items) {
      const json& e = item.is_object() ? item : kEmpty;
      uint64_t n = 0;
      if (auto it = e.find("n"); it != e.end() && it->is_number_integer() && it->is_number_unsigned())
        n = it->get<uint64_t>();
      else if (it != e.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
        n = static_cast<uint64_t>(it->get<int64_t>());
      std::string tag = text_at(e, "tag"), type = text_at(e, "type"), text = text_at(e, "text");
      std::string label = tag;
      if (!type.empty()) {
        label = tag + ":" + type;
      } else if (auto role = e.find("role"); role != e.end() && role->is_string()) {
        label = role->get<std::string>();
      }
      t += "\n[" + std::to_string(n) + "] " + label;
      if (!text.empty()) t += " \"" + text + "\"";
      if (auto hint = e.find("hint"); hint != e.end() && hint->is_string())
        t += " (提示「" + hint->get<std::string>() + "」)";
      if (auto value = e.find("value"); value != e.end() && value->is_string())
        t += " = \"" + value->get<std::string>() + "\"";
      if (auto checked = e.find("checked"); checked != e.end() && checked->is_boolean())
        t += checked->get<bool>() ? " [已选]" : " [未选]";
      if (auto options = e.find("options"); options != e.end() && options->is_array()) {
        t += " 选项：";
        bool first = true;
        for (const auto& o : *options) {
          if (!o.is_string()) continue;
          if (!first) t += " / ";
          t += o.get<std::string>();
          first = false;
        }
      }
      if (auto href = e.find("href"); tag == "a" && text.empty() && href != e.end() && href->is_string())
        t += " → " + href->get<std::string>();
      if (is_true(e, "editable")) t += " (editable)";
      if (is_true(e, "disabled")) t += " (disabled)";
      if (is_true(e, "focused")) t += " (focused)";
      if (is_true(e, "below")) t += " (下面)";
      out.items.push_back(PageItem{std::move(tag), std::move(type), std::move(text)});
    }
  }

  auto page = a.find("text");
  if (page != a.end() && page->is_string() && !text::trim(page->get_ref<const std::string&>()).empty())
    t += "\n── 页面文字 ──\n" + page->get<std::string>();
  return out;
}

std::expected<std::string, ToolError> read(const Browser& b, const Sel& sel) {
  std::string mark = fresh_mark();
  auto answer = js_json(b, sel, reader_script(mark));
  if (!answer) return std::unexpected(answer.error());
  Rendered r = render(b.name, *answer);
  {
    auto& numbered = numbered_pages();
    std::lock_guard lock(numbered.mu);
    numbered.by_tab[numbered_key(b, sel)] = NumberedPage{std::move(mark), std::move(r.items)};
  }
  return std::move(r.text);
}

std::expected<std::string, ToolError> settle(const Browser& b, const Sel& sel) {
  const auto& t = timings();
  sleep_for(t.settle_first);
  auto start = Clock::now();
  while (Clock::now() - start < t.settle_max) {
    auto state = js(b, sel, "document.readyState");
    if (state && text::trim(*state) == "complete") break;
    sleep_for(t.settle_poll);
  }
  return read(b, sel);
}

ToolResult read_work(const args::WebWire& wire) {
  auto b = pick(wire.browser);
  if (!b) return std::unexpected(b.error());
  state::note_using(b->name, "在看网页");
  auto page = read(*b, sel_from(wire));
  if (!page) return std::unexpected(page.error());
  json out = json::object();
  out["browser"] = b->name;
  out["page"] = std::move(*page);
  return out;
}

}  // namespace tools::cua::web
