#include "util/base64.h"

#include <array>

namespace util::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kStandardRev = reverse(kStandard);
constexpr auto kUrlSafeRev = reverse(kUrlSafe);

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet) {
  std::string_view chars = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  bool pad = alphabet == Alphabet::Standard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += chars[n >> 6 & 63];
    out += chars[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    if (rest == 2) out += chars[n >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet) {
  const auto& rev = alphabet == Alphabet::Standard ? kStandardRev : kUrlSafeRev;
  size_t data_len = text.size();
  if (alphabet == Alphabet::Standard) {
    if (text.size() % 4) return std::nullopt;
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  }
  if (data_len % 4 == 1) return std::nullopt;
  if (alphabet == Alphabet::Standard && (text.size() - data_len) != (4 - data_len % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Bits left over must be zero for the text to be the canonical encoding.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

}  // namespace util::base64
