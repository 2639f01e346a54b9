// Small text rules the computer-use modules share: white space as the
// Unicode White_Space property, ASCII and full Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace tools::cua::text {

bool is_space(char32_t cp);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Lower-cases the ASCII letters only.
std::string lower_ascii(std::string_view s);
// Full Unicode lower-casing (locale-independent, final sigma included).
std::string lower(std::string_view s);

// Decodes one scalar value at s[i], advancing i; invalid bytes give U+FFFD.
char32_t next_scalar(std::string_view s, size_t& i);

}  // namespace tools::cua::text
