// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict:
// padding must be canonical and unused trailing bits must be zero.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace util::base64 {

std::string encode(std::string_view bytes);

// The bytes, or one of: "Invalid symbol {byte}, offset {i}.", "Invalid input
// length: {n}", "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace util::base64
