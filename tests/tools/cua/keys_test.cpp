#include "tools/cua/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "tools/cua/cgevent.h"

namespace {

using tools::cua::keys::chord;
using tools::cua::keys::Chord;
namespace cg = tools::cua::cgevent;

TEST(KeyChord, EveryKeyNameAloneAndUpperCased) {
  struct Row {
    const char* name;
    uint16_t code;
  };
  // Apple's US ANSI virtual key codes, one row per name.
  std::vector<Row> rows = {
      {"a", 0},
      {"s", 1},
      {"d", 2},
      {"f", 3},
      {"h", 4},
      {"g", 5},
      {"z", 6},
      {"x", 7},
      {"c", 8},
      {"v", 9},
      {"b", 11},
      {"q", 12},
      {"w", 13},
      {"e", 14},
      {"r", 15},
      {"y", 16},
      {"t", 17},
      {"1", 18},
      {"2", 19},
      {"3", 20},
      {"4", 21},
      {"6", 22},
      {"5", 23},
      {"=", 24},
      {"9", 25},
      {"7", 26},
      {"-", 27},
      {"8", 28},
      {"0", 29},
      {"]", 30},
      {"o", 31},
      {"u", 32},
      {"[", 33},
      {"i", 34},
      {"p", 35},
      {"l", 37},
      {"j", 38},
      {"'", 39},
      {"k", 40},
      {";", 41},
      {"\\", 42},
      {",", 43},
      {"/", 44},
      {"n", 45},
      {"m", 46},
      {".", 47},
      {"`", 50},
      {"return", 36},
      {"enter", 36},
      {"kp_enter", 76},
      {"tab", 48},
      {"space", 49},
      {"delete", 51},
      {"backspace", 51},
      {"del", 117},
      {"forwarddelete", 117},
      {"escape", 53},
      {"esc", 53},
      {"left", 123},
      {"right", 124},
      {"down", 125},
      {"up", 126},
      {"home", 115},
      {"end", 119},
      {"pageup", 116},
      {"page_up", 116},
      {"prior", 116},
      {"pagedown", 121},
      {"page_down", 121},
      {"next", 121},
      {"f1", 122},
      {"f2", 120},
      {"f3", 99},
      {"f4", 118},
      {"f5", 96},
      {"f6", 97},
      {"f7", 98},
      {"f8", 100},
      {"f9", 101},
      {"f10", 109},
      {"f11", 103},
      {"f12", 111},
      {"equal", 24},
      {"minus", 27},
      {"quote", 39},
      {"apostrophe", 39},
      {"comma", 43},
      {"period", 47},
      {"slash", 44},
      {"semicolon", 41},
      {"backslash", 42},
      {"bracketleft", 33},
      {"bracketright", 30},
      {"grave", 50},
  };
  ASSERT_EQ(rows.size(), 94u);
  EXPECT_EQ(tools::cua::keys::key_names().size(), 94u);
  std::set<std::string> names;
  for (auto [name, code] : rows) {
    names.insert(name);
    EXPECT_EQ(chord(name), (Chord{code, 0})) << name;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(chord(upper), (Chord{code, 0})) << upper;  // letters never imply Shift
    EXPECT_EQ(chord(" cmd + " + std::string(name) + " "), (Chord{code, cg::kFlagCommand})) << name;
  }
  EXPECT_EQ(names.size(), 94u);
  for (auto [name, code] : tools::cua::keys::key_names()) EXPECT_TRUE(names.contains(std::string(name))) << name;
}

TEST(KeyChord, ModifiersAndGrammar) {
  struct Row {
    std::string chord;
    uint16_t key;
    uint64_t flags;
  };
  std::vector<Row> ok = {
      {"cmd+shift+a", 0, 0x120000},
      {"Ctrl + Left", 123, 0x40000},
      {"fn+f11", 103, 0x800000},
      {"+", 24, 0},
      {" + + ", 24, 0},
      {"alt_r+del", 117, 0x80000},
      {"command+meta+super+super_l+x", 7, cg::kFlagCommand},
      {"shift_l+shift_r+SHIFT+1", 18, cg::kFlagShift},
      {"control+control_l+control_r+ctrl+c", 8, cg::kFlagControl},
      {"alt+opt+option+alt_l+alt_r+v", 9, cg::kFlagAlternate},
      {"cmd+ctrl+alt+shift+fn+space", 49, 0x9E0000},
      {"cmd++a", 0, cg::kFlagCommand},
      {"cmd+cmd+a", 0, cg::kFlagCommand},
      {"\u3000cmd\u00a0+\tReturn\n", 36, cg::kFlagCommand},
      {"+a", 0, 0},
      {"a+", 0, 0},
  };
  for (const auto& r : ok) EXPECT_EQ(chord(r.chord), (Chord{r.key, r.flags})) << r.chord;

  struct Bad {
    std::string chord;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"", "empty key"},
      {"   ", "empty key"},
      {"cmd+", "unknown key \"cmd\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"function+a", "unknown modifier \"function\" (cmd / shift / ctrl / alt / fn)"},
      {"super_r+a", "unknown modifier \"super_r\" (cmd / shift / ctrl / alt / fn)"},
      {"cmd+Caps+a", "unknown modifier \"Caps\" (cmd / shift / ctrl / alt / fn)"},
      {"cmd+ Caps ", "unknown key \"Caps\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"f13", "unknown key \"f13\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"insert", "unknown key \"insert\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"kp_1", "unknown key \"kp_1\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"cmd+\"q\"", "unknown key \"\\\"q\\\"\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"a\\b", "unknown key \"a\\\\b\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"x\x01y", "unknown key \"x\\u{1}y\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"回车", "unknown key \"回车\" — use names like Return, Tab, Escape, Down, a, 1"},
      {"\"+a", "unknown modifier \"\\\"\" (cmd / shift / ctrl / alt / fn)"},
      {"a+b+c", "unknown modifier \"a\" (cmd / shift / ctrl / alt / fn)"},
  };
  for (const auto& b : bad) {
    auto r = chord(b.chord);
    ASSERT_FALSE(r) << b.chord;
    EXPECT_EQ(r.error(), b.error) << b.chord;
  }
}

// Which chords may type or delete where the focus is: every key of the table
// but the ones that only move, submit or close, whatever the modifiers.
TEST(KeyChord, KeysThatEditText) {
  const std::set<std::string> move_only = {
      "return", "enter", "kp_enter", "tab",     "escape", "esc",      "left",      "right", "down", "up",
      "home",   "end",   "pageup",   "page_up", "prior",  "pagedown", "page_down", "next",  "f1",   "f2",
      "f3",     "f4",    "f5",       "f6",      "f7",     "f8",       "f9",        "f10",   "f11",  "f12"};
  for (const auto& [name, code] : tools::cua::keys::key_names()) {
    bool edits = !move_only.contains(std::string(name));
    EXPECT_EQ(tools::cua::keys::edits_text(name), edits) << name;
    EXPECT_EQ(tools::cua::keys::edits_text("cmd+shift+" + std::string(name)), edits) << name;
  }
  for (std::string c : {"cmd+v", "ctrl+d", "alt+Backspace", "Shift+A", "space", "+", "Del"})
    EXPECT_TRUE(tools::cua::keys::edits_text(c)) << c;
  for (std::string c : {"Shift+Tab", "cmd+Left", "ctrl+Tab", "Kp_Enter", "cmd+Return", "", "Enter+a", "a+b"})
    EXPECT_FALSE(tools::cua::keys::edits_text(c)) << c;
}

TEST(KeyChord, ButtonsAndModifierLists) {
  using cg::MouseButton;
  struct B {
    std::string name;
    std::optional<MouseButton::Value> v;
  };
  for (const auto& b : std::vector<B>{{"", MouseButton::Left},
                                      {"left", MouseButton::Left},
                                      {"LEFT", MouseButton::Left},
                                      {"Right", MouseButton::Right},
                                      {"center", MouseButton::Center},
                                      {"MIDDLE", MouseButton::Center},
                                      {" left", std::nullopt},
                                      {"Primary", std::nullopt}}) {
    auto r = MouseButton::parse(b.name);
    if (b.v) {
      ASSERT_TRUE(r) << b.name;
      EXPECT_EQ(r->v, *b.v);
    } else {
      ASSERT_FALSE(r) << b.name;
    }
  }
  EXPECT_EQ(MouseButton::parse(" left").error().text(), "unknown mouse button ' left' — use left/right/center");
  EXPECT_EQ(MouseButton::parse("Primary").error().text(), "unknown mouse button 'primary' — use left/right/center");
  MouseButton c{MouseButton::Center};
  EXPECT_EQ(c.number(), 2u);
  EXPECT_EQ(c.down_type(), 25u);
  EXPECT_EQ(c.up_type(), 26u);
  EXPECT_EQ((MouseButton{MouseButton::Right}).down_type(), 3u);
  EXPECT_EQ((MouseButton{MouseButton::Right}).up_type(), 4u);

  struct M {
    std::string list;
    uint64_t flags;
  };
  for (const auto& m : std::vector<M>{{"Cmd,SHIFT,,", 0x120000},
                                      {"", 0},
                                      {" , ,", 0},
                                      {"command,meta", 0x100000},
                                      {"ctrl,control", 0x40000},
                                      {"opt,alt,option", 0x80000},
                                      {"fn,function", 0x800000},
                                      {" cmd , fn ", 0x900000}}) {
    auto r = cg::parse_modifiers(m.list);
    ASSERT_TRUE(r) << m.list;
    EXPECT_EQ(*r, m.flags) << m.list;
  }
  EXPECT_EQ(cg::parse_modifiers("caps").error().text(), "unknown modifier 'caps' — use cmd/shift/opt/alt/ctrl/fn");
  EXPECT_EQ(cg::parse_modifiers("cmd, Hyper ,x").error().text(),
            "unknown modifier 'hyper' — use cmd/shift/opt/alt/ctrl/fn");
  EXPECT_EQ(cg::parse_modifiers("super").error().text(), "unknown modifier 'super' — use cmd/shift/opt/alt/ctrl/fn");
}

}  // namespace
