#include "tools/cua/keys.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tools/cua/cgevent.h"
#include "tools/cua/text.h"
#include "util/text.h"

namespace tools::cua::keys {
namespace {

using Entry = std::pair<std::string_view, uint16_t>;

// Apple's kVK_ codes of the US ANSI layout. Letters do not imply Shift.
constexpr auto kKeys = std::to_array<Entry>({
    // Single characters: the code of the key that types them.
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
    // Named keys. "delete" is backspace; "del" is forward delete.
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
});

struct Modifier {
  std::string_view name;
  uint64_t flag;
};

constexpr auto kModifiers = std::to_array<Modifier>({
    {"cmd", cgevent::kFlagCommand},
    {"command", cgevent::kFlagCommand},
    {"meta", cgevent::kFlagCommand},
    {"super", cgevent::kFlagCommand},
    {"super_l", cgevent::kFlagCommand},
    {"shift", cgevent::kFlagShift},
    {"shift_l", cgevent::kFlagShift},
    {"shift_r", cgevent::kFlagShift},
    {"ctrl", cgevent::kFlagControl},
    {"control", cgevent::kFlagControl},
    {"control_l", cgevent::kFlagControl},
    {"control_r", cgevent::kFlagControl},
    {"alt", cgevent::kFlagAlternate},
    {"opt", cgevent::kFlagAlternate},
    {"option", cgevent::kFlagAlternate},
    {"alt_l", cgevent::kFlagAlternate},
    {"alt_r", cgevent::kFlagAlternate},
    {"fn", cgevent::kFlagSecondaryFn},
});

constexpr uint16_t kEqualKey = 24;  // the plus sign lives on the "=" key

}  // namespace

std::optional<uint16_t> key_code(std::string_view lower_name) {
  for (const auto& [name, code] : kKeys)
    if (name == lower_name) return code;
  return std::nullopt;
}

std::span<const std::pair<std::string_view, uint16_t>> key_names() { return kKeys; }

std::expected<Chord, std::string> chord(std::string_view input) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t plus = input.find('+', start);
    auto piece = text::trim(input.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) {
    if (input.find('+') != std::string_view::npos) return Chord{kEqualKey, 0};
    return std::unexpected("empty key");
  }
  Chord out;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string lower = util::ascii_lower(pieces[i]);
    bool known = false;
    for (const auto& m : kModifiers) {
      if (m.name == lower) {
        out.flags |= m.flag;
        known = true;
        break;
      }
    }
    if (!known)
      return std::unexpected("unknown modifier " + util::quoted(pieces[i]) + " (cmd / shift / ctrl / alt / fn)");
  }
  auto code = key_code(util::ascii_lower(pieces.back()));
  if (!code)
    return std::unexpected("unknown key " + util::quoted(pieces.back()) +
                           " — use names like Return, Tab, Escape, Down, a, 1");
  out.key = *code;
  return out;
}

bool edits_text(std::string_view text) {
  static constexpr auto kMoveOnly = std::to_array<uint16_t>({
      36,  76,  48,  53,                                          // Return, keypad Enter, Tab, Escape
      123, 124, 125, 126, 115, 119, 116, 121,                     // arrows, Home, End, page up and down
      122, 120, 99,  118, 96,  97,  98,  100, 101, 109, 103, 111  // F1–F12
  });
  auto c = chord(text);
  return c && std::find(kMoveOnly.begin(), kMoveOnly.end(), c->key) == kMoveOnly.end();
}

bool presses_return(std::string_view text) {
  constexpr uint16_t kReturn = 36, kKeypadEnter = 76;
  auto c = chord(text);
  return c && (c->key == kReturn || c->key == kKeypadEnter);
}

}  // namespace tools::cua::keys
