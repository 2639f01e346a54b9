#include "tools/cua/state/snapshot.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "tools/cua/missing_tcc.h"
#include "tools/cua/text.h"

namespace tools::cua::state {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoWindowLine = "（没有打开的窗口）";

// Accumulates one read.
struct Walk {
  std::vector<std::string> lines;
  std::vector<ax::AxRef> elements;
  Clock::time_point deadline;
  size_t size = 0;  // bytes of all lines plus one newline each
  uint64_t skipped = 0;
  bool timed_out = false;

  void push(std::string line) {
    size += line.size() + 1;
    lines.push_back(std::move(line));
  }
  // The number the element gets.
  size_t number(ax::AxRef e) {
    elements.push_back(std::move(e));
    return elements.size() - 1;
  }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

// Skipped with everything below them.
bool skipped_role(std::string_view role) { return one_of(role, {"AXGrowArea", "AXValueIndicator", "AXScrollBar"}); }

// Passed through when they carry nothing worth a line.
bool container_role(std::string_view role) {
  return one_of(role, {"", "AXGroup", "AXMatte", "AXUnknown", "AXSplitter", "AXSplitGroup", "AXScrollArea",
                       "AXLayoutArea", "AXLayoutItem"});
}

std::string short_name(std::string_view role) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNames = {{
      {"AXWebArea", "webpage"},
      {"AXTextField", "textfield"},
      {"AXTextArea", "textarea"},
      {"AXDisclosureTriangle", "disclosure"},
      {"AXMenuItem", "menuitem"},
      {"AXCheckBox", "checkbox"},
      {"AXTabGroup", "tabs"},
      {"AXComboBox", "combobox"},
      {"AXMenuButton", "menubutton"},
      {"AXPopUpButton", "popup"},
      {"AXMenuBarItem", "menu"},
      {"AXRadioButton", "radio"},
  }};
  for (auto [r, n] : kNames)
    if (r == role) return std::string(n);
  while (role.starts_with("AX")) role.remove_prefix(2);
  return util::ascii_lower(role);
}

std::vector<std::string> verbs_of(const ax::AxRef& e) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kVerbs = {{
      {"AXPress", "press"},
      {"AXRaise", "raise"},
      {"AXCancel", "cancel"},
      {"AXConfirm", "confirm"},
      {"AXIncrement", "increment"},
      {"AXDecrement", "decrement"},
      {"AXShowMenu", "menu"},
      {"AXPick", "pick"},
  }};
  std::vector<std::string> out;
  for (const auto& a : ax::actions(e))
    for (auto [action, verb] : kVerbs)
      if (a == action) out.emplace_back(verb);
  return out;
}

// Lists that scroll are read through what is on screen first.
std::vector<ax::AxRef> children_of(const ax::AxRef& e, std::string_view role) {
  const char* visible = nullptr;
  if (role == "AXList" || role == "AXBrowser") visible = "AXVisibleChildren";
  if (role == "AXOutline" || role == "AXTable") visible = "AXVisibleRows";
  if (visible) {
    auto kids = ax::elems_attr(e, visible);
    if (!kids.empty()) return kids;
  }
  return ax::get_children(e);
}

bool editable(const ax::AxRef& e, std::string_view role) {
  if (role == "AXWebArea") return false;
  if (one_of(role, {"AXTextArea", "AXComboBox", "AXTextField", "AXSearchField"})) return true;
  return ax::settable(e, "AXValue");
}

// A string attribute with blank text counted as empty.
std::string title_of(const ax::AxRef& e) {
  auto t = ax::get_string_attr(e, "AXTitle");
  if (!t || text::trim(*t).empty()) return {};
  return std::move(*t);
}

void walk(Walk& w, const ax::AxRef& e, uint32_t depth) {
  const auto& t = timings();
  if (Clock::now() >= w.deadline) {
    w.timed_out = true;
    ++w.skipped;
    return;
  }
  if (w.lines.size() >= t.read_max_lines || w.size > t.read_max_size) {
    ++w.skipped;
    return;
  }
  if (depth > t.read_max_depth) return;

  std::string role = ax::get_string_attr(e, "AXRole").value_or("");
  if (text::trim(role).empty()) role.clear();
  if (skipped_role(role)) return;

  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (role == "AXStaticText") {
    // A text line needs only its text: its verbs, focus and children play no part.
    auto shown = ax::value_text(e);
    if (!shown) shown = label_of(e);
    if (!shown) return;
    w.push(indent + "· " + clip(*shown, 160));
    return;
  }

  auto label = label_of(e);
  auto verbs = verbs_of(e);
  bool focused = ax::get_bool_attr(e, "AXFocused").value_or(false);
  auto kids = children_of(e, role);

  bool pass =
      (container_role(role) && !label && verbs.empty() && !focused) || (role == "AXImage" && !label && verbs.empty());
  if (pass) {
    for (const auto& k : kids) walk(w, k, depth);
    return;
  }

  std::string line = indent + "[" + std::to_string(w.number(e.clone())) + "] " + short_name(role);
  if (label) line += " \"" + clip(*label, 80) + "\"";
  if (role != "AXWebArea") {
    if (auto value = ax::value_text(e)) line += " = \"" + clip(*value, 120) + "\"";
  }
  std::vector<std::string> flags;
  if (focused) flags.emplace_back("focused");
  if (ax::get_bool_attr(e, "AXSelected").value_or(false)) flags.emplace_back("selected");
  if (ax::get_bool_attr(e, "AXEnabled") == false) flags.emplace_back("disabled");
  if (!one_of(role, {"AXSlider", "AXRadioButton", "AXCheckBox"}) && editable(e, role)) flags.emplace_back("editable");
  for (auto& v : verbs) flags.push_back(std::move(v));
  if (!flags.empty()) {
    line += " (";
    for (size_t i = 0; i < flags.size(); ++i) line += (i ? ", " : "") + flags[i];
    line += ")";
  }
  w.push(std::move(line));
  for (const auto& k : kids) walk(w, k, depth + 1);
}

}  // namespace

std::string clip(std::string_view input, size_t n) {
  std::string folded;
  size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < input.size()) {
    size_t at = i;
    bool space = text::is_space(util::next_scalar(input, i));
    if (space && in_word) {
      if (!folded.empty()) folded += ' ';
      folded.append(input.substr(word_start, at - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) {
    if (!folded.empty()) folded += ' ';
    folded.append(input.substr(word_start));
  }
  size_t count = 0, k = 0;
  while (k < folded.size()) {
    if (count == n) return folded.substr(0, k) + "…";
    util::next_scalar(folded, k);
    ++count;
  }
  return folded;
}

std::optional<std::string> label_of(const ax::AxRef& e) {
  for (const char* name : {"AXTitle", "AXDescription", "AXLabel", "AXPlaceholderValue", "AXHelp"}) {
    auto s = ax::get_string_attr(e, name);
    if (s && !text::trim(*s).empty()) return s;
  }
  return std::nullopt;
}

std::expected<Look, ToolError> read(const AppHit& app) {
  auto root = ax::app_ref(app.pid);  // the trust check, then the element with a 2 s time-out
  if (!root) {
    if (std::holds_alternative<ax::AxError::NotTrusted>(root.error().v))
      return std::unexpected(ToolError::failed(std::string(kMissingAccessibility)));
    return std::unexpected(ToolError::failed(root.error().text()));
  }
  Walk w;
  w.deadline = Clock::now() + timings().read_deadline;

  std::optional<ax::AxRef> window = ax::elem_attr(*root, "AXFocusedWindow");
  auto windows = ax::elems_attr(*root, "AXWindows");
  if (!window && !windows.empty()) window = windows.front().clone();
  Look look;
  std::string title;
  if (window) {
    look.frame = ax::frame(*window);
    title = title_of(*window);
  }
  w.push(app.name + "（" + app.bundle_id + "）· 窗口「" + clip(title, 60) + "」");

  std::string others;
  for (const auto& win : windows) {
    std::string t = title_of(win);
    if (t == title) continue;  // also hides other windows of the same title
    if (!others.empty()) others += "  ";
    others += "[" + std::to_string(w.number(win.clone())) + "] 「" + clip(t, 40) + "」";
  }
  if (!others.empty()) w.push("其他窗口（raise 换过去）：" + others);

  std::optional<ax::AxRef> open_menu;
  if (auto bar = ax::elem_attr(*root, "AXMenuBar")) {
    auto menus = ax::get_children(*bar);
    std::string items;
    for (size_t i = 1; menus.size() >= 2 && i < menus.size(); ++i) {  // the first is the system menu
      auto t = ax::get_string_attr(menus[i], "AXTitle");
      if (!t || text::trim(*t).empty()) continue;
      if (!items.empty()) items += "  ";
      items += "[" + std::to_string(w.number(menus[i].clone())) + "] " + *t;
      if (ax::get_bool_attr(menus[i], "AXSelected").value_or(false)) open_menu = menus[i].clone();
    }
    if (!items.empty()) w.push("菜单：" + items);
  }

  if (open_menu)
    for (const auto& k : ax::get_children(*open_menu)) walk(w, k, 1);
  if (window) {
    walk(w, *window, 0);
  } else {
    w.push(std::string(kNoWindowLine));
  }

  if (w.timed_out) {
    w.push("…这个 App 回得很慢，只读到这些（它可能卡住了：等一下再看，或看截图）");
  } else if (w.skipped > 0) {
    w.push("…还有约 " + std::to_string(w.skipped) + " 个元素没列出（滚动，或换个窗口 / 区域再看）");
  }

  for (size_t i = 0; i < w.lines.size(); ++i) {
    if (i) look.text += '\n';
    look.text += w.lines[i];
  }

  std::vector<ax::AxRef> old;  // released after the lock
  {
    auto& seen = seen_elements();
    std::lock_guard lock(seen.mu);
    auto& entry = seen.by_pid[app.pid];
    old = std::exchange(entry.elements, std::move(w.elements));
  }
  return look;
}

}  // namespace tools::cua::state
