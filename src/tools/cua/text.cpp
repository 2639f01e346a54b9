#include "tools/cua/text.h"

namespace tools::cua::text {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!is_space(util::next_scalar(s, j))) break;
    start = j;
  }
  size_t end = start, i = start;
  while (i < s.size()) {
    bool space = is_space(util::next_scalar(s, i));
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace tools::cua::text
