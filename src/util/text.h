// Text helpers shared by several subsystems.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD
// (maximal-subpart rule, as the common lossy decoders do).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The quoted form of a text: double quotes, backslash escapes for quote,
// backslash, \t \r \n \0, and \u{hex} for other non-printable characters.
std::string quoted(std::string_view text);

// Decodes the UTF-8 sequence starting at s[i] into `cp` and returns its length
// in bytes, or 0 when the bytes there are not valid UTF-8.
size_t decode_utf8_char(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes the scalar value at s[i] and advances i past it; an invalid
// sequence gives U+FFFD and is skipped by its maximal subpart, as lossy_utf8 does.
char32_t next_scalar(std::string_view s, size_t& i);

// Number of Unicode scalar values in valid UTF-8 (invalid bytes count one each).
size_t utf8_length(std::string_view text);
// The first `n` Unicode scalar values of valid UTF-8.
std::string_view first_chars(std::string_view text, size_t n);

// The shortest decimal text that reads back as `d`, never with an exponent:
// "100" for 100.0, "0.5", "-0.0000001", "10000000000000000"; "NaN", "inf", "-inf".
std::string shortest_decimal(double d);
// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hex_value(char c);
// Full Unicode lower-casing, locale-independent (root locale; final sigma included).
std::string lower(std::string_view text);
// Lower-cases the ASCII letters only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
// Equal but for the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace util
