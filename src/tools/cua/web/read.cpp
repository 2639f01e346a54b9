// The page reader: runs the reader script in a tab, renders its answer as
// numbered lines and remembers the numbered elements per tab.
#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "tools/cua/state/snapshot.h"
#include "tools/cua/text.h"
#include "tools/cua/web/web.h"
#include "util/json.h"

namespace tools::cua::web {

std::string text_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);  // end() for anything but an object
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_at(const nlohmann::json& o, const char* key, double otherwise) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : otherwise;
}

std::optional<bool> flag_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoWindowText = "no_window: 浏览器没有打开的窗口（用 open 打开一个网址）";
// The longest answer of the actor script that is read as JSON.
constexpr size_t kMaxActAnswer = 64 << 10;

bool is_true(const json& o, const char* key) { return flag_at(o, key) == true; }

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

// The reader's caps, applied again to whatever the page answered: the page
// may have replaced what the reader script relies on. The script counts
// UTF-16 units and the agent code points, so what the script cut is never cut
// again; the fields it leaves whole (a select's value, role, tag) get a cap
// here.
constexpr size_t kMaxItems = 220;
constexpr size_t kMaxOptions = 20;
constexpr size_t kOptionCap = 30;
constexpr size_t kPageTextCap = 5000;
// Title and address are clipped when rendered; this only keeps them small.
constexpr size_t kHeaderFieldCap = 4096;
constexpr size_t kErrorCap = 1000;

// `s` cut to its first `n` code points (it is valid UTF-8: the JSON reader checked it).
void cut_to(std::string& s, size_t n) { s.resize(util::first_chars(s, n).size()); }

// The cap of a text field of one element; 0 for keys the renderer does not use.
size_t item_text_cap(std::string_view key) {
  if (key == "text" || key == "tag" || key == "role" || key == "type") return 80;
  if (key == "hint") return 40;
  if (key == "value" || key == "href") return 120;
  return 0;
}

bool item_flag(std::string_view key) {
  return key == "checked" || key == "editable" || key == "disabled" || key == "focused" || key == "below";
}

// Builds the reader's answer as the renderer reads it, while it is parsed:
// the first 220 elements, each field cut to its cap, the keys that are
// rendered and nothing else. Nothing past the caps is ever built, whatever
// the size or shape of the text.
class ReaderAnswer final : public nlohmann::json_sax<json> {
 public:
  json result;  // stays null unless the answer is an object

  bool null() override { return scalar(json()); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(json()); }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    if (stack_.empty()) {
      result = json::object();
      stack_.push_back({At::Top, &result});
    } else if (Frame& f = stack_.back(); f.at == At::Items && f.count++ < kMaxItems) {
      f.node->push_back(json::object());
      stack_.push_back({At::Item, &f.node->back()});
    } else {
      count_entry();
      stack_.push_back({At::Skip, nullptr});
    }
    return true;
  }
  bool key(string_t& k) override {
    if (stack_.back().at == At::Top || stack_.back().at == At::Item) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Frame* f = stack_.empty() ? nullptr : &stack_.back();
    if (f && f->at == At::Top && key_ == "items") {
      json& items = (*f->node)["items"] = json::array();
      stack_.push_back({At::Items, &items});
    } else if (f && f->at == At::Item && key_ == "options") {
      json& options = (*f->node)["options"] = json::array();
      stack_.push_back({At::Options, &options});
    } else {
      if (f && f->at == At::Items && f->count++ < kMaxItems) f->node->push_back(json());
      count_entry();
      stack_.push_back({At::Skip, nullptr});
    }
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class At : uint8_t { Top, Items, Item, Options, Skip };
  struct Frame {
    At at;
    json* node;
    size_t count = 0;  // entries seen, for Items and Options
  };
  std::vector<Frame> stack_;
  std::string key_;

  bool pop() {
    stack_.pop_back();
    return true;
  }
  // One more level would nest deeper than JSON from outside may: such an
  // answer is refused as the other page answers are, before its levels cost
  // a frame each.
  bool too_deep() const { return stack_.size() >= util::kMaxJsonDepth; }
  // An entry of an options list that is not a text: counted, not kept.
  void count_entry() {
    if (!stack_.empty() && stack_.back().at == At::Options) ++stack_.back().count;
  }
  static void put_text(json& into, const std::string& key, json& v, size_t cap) {
    if (!v.is_string()) return;
    cut_to(v.get_ref<std::string&>(), cap);
    into[key] = std::move(v);
  }
  bool scalar(json v) {
    if (stack_.empty()) return true;  // an answer that is not an object renders as an empty page
    Frame& f = stack_.back();
    switch (f.at) {
      case At::Top:
        if (key_ == "url" || key_ == "title") {
          put_text(*f.node, key_, v, kHeaderFieldCap);
        } else if (key_ == "text") {
          put_text(*f.node, key_, v, kPageTextCap);
        } else if (key_ == "error") {
          put_text(*f.node, key_, v, kErrorCap);
        } else if ((key_ == "scroll" || key_ == "height" || key_ == "view") && v.is_number()) {
          (*f.node)[key_] = v;
        } else if (key_ == "password" && v.is_boolean()) {
          (*f.node)[key_] = v;
        }
        break;
      case At::Items:
        if (f.count++ < kMaxItems) f.node->push_back(json());  // renders as an empty line, as before
        break;
      case At::Item:
        if (size_t cap = item_text_cap(key_)) {
          put_text(*f.node, key_, v, cap);
        } else if ((key_ == "n" && v.is_number()) || (item_flag(key_) && v.is_boolean())) {
          (*f.node)[key_] = std::move(v);
        }
        break;
      case At::Options:
        if (f.count++ < kMaxOptions && v.is_string()) {
          cut_to(v.get_ref<std::string&>(), kOptionCap);
          f.node->push_back(std::move(v));
        }
        break;
      case At::Skip:
        break;
    }
    return true;
  }
};

std::optional<json> reduce_reader_answer(std::string_view text) {
  ReaderAnswer sax;
  if (!json::sax_parse(text.data(), text.data() + text.size(), &sax)) return std::nullopt;
  return std::move(sax.result);
}

// {"error": …} answers become failures.
std::expected<json, ToolError> checked(json value) {
  if (value.is_object()) {
    auto err = value.find("error");
    if (err != value.end() && err->is_string()) {
      if (err->get_ref<const std::string&>() == "no_window") return std::unexpected(failed(std::string(kNoWindowText)));
      return std::unexpected(failed(err->get<std::string>()));
    }
  }
  return value;
}

// A page answer that will not parse, for the model.
std::unexpected<ToolError> not_json(std::string_view answer) {
  return std::unexpected(failed("page answered: " + state::clip(answer, 160)));
}

}  // namespace

// A mark no page can guess: 128 fresh random bits for every read, so that a
// page that saw one mark learns nothing of the next.
std::string fresh_mark() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;  // the system's random source on the platforms we build for
    for (size_t i = 0; i < sizeof bytes; i += 4) {
      uint32_t v = rd();
      std::memcpy(bytes + i, &v, 4);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

NumberedMap& numbered_pages() {
  static NumberedMap* m = new NumberedMap;  // leaked: abandoned browser work may still reach it
  return *m;
}

std::string numbered_key(const Browser& b, const Sel& sel) { return b.name + ":" + sel_text(sel); }

// Parses with `parse`, again with lone surrogate escapes mended when that fails.
template <class Parse>
std::optional<json> parse_mended(std::string_view text, Parse parse) {
  if (auto parsed = parse(text)) return parsed;
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  return parse(mend_surrogates(text));
}

std::optional<json> parse_answer(std::string_view text) {
  return parse_mended(text, [](std::string_view t) -> std::optional<json> {
    auto parsed = util::parse_bounded(t);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  });
}

std::optional<json> reader_answer(std::string_view text) { return parse_mended(text, reduce_reader_answer); }

std::expected<json, ToolError> js_json(const Browser& b, const Sel& sel, std::string_view script) {
  auto answer = js(b, sel, script);
  if (!answer) return std::unexpected(answer.error());
  // The actor answers a few keys; a longer answer is not one of its answers.
  if (answer->size() > kMaxActAnswer) return not_json(*answer);
  auto value = parse_answer(*answer);
  if (!value) return not_json(*answer);
  return checked(std::move(*value));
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
      // A button input shows its value as its label: without a text of its
      // own, that is the label its actions are checked and reported by.
      if (text.empty() && tag == "input" && (type == "button" || type == "submit" || type == "reset"))
        text = text_at(e, "value");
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
  auto text = js(b, sel, reader_script(mark));
  if (!text) return std::unexpected(text.error());
  auto value = reader_answer(*text);
  if (!value) return not_json(*text);
  text->clear();
  text->shrink_to_fit();
  auto answer = checked(std::move(*value));
  if (!answer) return std::unexpected(answer.error());
  Rendered r = render(b.name, *answer);
  {
    auto& numbered = numbered_pages();
    std::lock_guard lock(numbered.mu);
    numbered.by_tab[numbered_key(b, sel)] =
        NumberedPage{std::move(mark), std::move(r.items), is_true(*answer, "password")};
  }
  return std::move(r.text);
}

void await_loaded(const Browser& b, const Sel& sel) {
  const auto& t = timings();
  sleep_for(t.settle_first);
  auto start = Clock::now();
  while (Clock::now() - start < t.settle_max) {
    auto state = js(b, sel, "document.readyState");
    if (state && text::trim(*state) == "complete") break;
    sleep_for(t.settle_poll);
  }
}

std::expected<std::string, ToolError> settle(const Browser& b, const Sel& sel) {
  await_loaded(b, sel);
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
