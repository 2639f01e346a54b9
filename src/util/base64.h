// Base64 in the standard alphabet with padding and the URL-safe alphabet without.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace util::base64 {

enum class Alphabet { Standard, UrlSafeNoPad };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard);
// The same, appended to `out` in place (no temporary for large buffers).
void encode_append(std::string& out, std::string_view bytes, Alphabet alphabet = Alphabet::Standard);

// Strict standard decoding with the error texts tools report: "Invalid symbol
// {byte}, offset {i}.", "Invalid input length: {n}", "Invalid last symbol
// {byte}, offset {i}.", "Invalid padding".
std::expected<std::string, std::string> decode(std::string_view text);

// Strict decoding in either alphabet: Standard needs canonical padding,
// UrlSafeNoPad refuses it; characters outside the alphabet and non-zero
// trailing bits are refused.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet);

}  // namespace util::base64
