#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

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
// Every 12-bit value as its two characters: one lookup per half of a 3-byte group.
using Pairs = std::array<std::array<char, 2>, 4096>;
constexpr Pairs pairs(std::string_view alphabet) {
  Pairs t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}
constexpr Pairs kStandardPairs = pairs(kStandard);
constexpr Pairs kUrlSafePairs = pairs(kUrlSafe);

constexpr auto kStandardRev = reverse(kStandard);
constexpr auto kUrlSafeRev = reverse(kUrlSafe);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<std::string> invalid_symbol(size_t offset, unsigned char b) {
  return std::unexpected("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

void encode_append(std::string& out, std::string_view bytes, Alphabet alphabet) {
  const char* chars = alphabet == Alphabet::Standard ? kStandard.data() : kUrlSafe.data();
  const Pairs& two = alphabet == Alphabet::Standard ? kStandardPairs : kUrlSafePairs;
  const bool pad = alphabet == Alphabet::Standard;
  const size_t full = bytes.size() / 3;
  const size_t rest = bytes.size() - full * 3;
  const size_t tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
  const size_t start = out.size();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  // The callback may be handed more room than asked for (libstdc++ 12 passes the
  // grown capacity), so the length kept is what was written, never its `n`.
  out.resize_and_overwrite(start + full * 4 + tail, [&](char* buf, size_t) {
    char* o = buf + start;
    for (size_t k = 0; k < full; ++k, in += 3, o += 4) {
      uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      std::memcpy(o, two[v >> 12].data(), 2);
      std::memcpy(o + 2, two[v & 4095].data(), 2);
    }
    if (rest) {
      uint32_t v = uint32_t{in[0]} << 16;
      if (rest == 2) v |= uint32_t{in[1]} << 8;
      *o++ = chars[v >> 18 & 63];
      *o++ = chars[v >> 12 & 63];
      if (rest == 2) *o++ = chars[v >> 6 & 63];
      if (pad) {
        for (size_t k = rest; k < 3; ++k) *o++ = '=';
      }
    }
    return static_cast<size_t>(o - buf);
  });
}

std::string encode(std::string_view bytes, Alphabet alphabet) {
  std::string out;
  encode_append(out, bytes, alphabet);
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

std::expected<std::string, std::string> decode(std::string_view text) {
  const size_t n = text.size();
  const size_t rem = n % 4;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // A stray last byte (a line feed, say) is reported before anything else.
  if (rem == 1 && byte(n - 1) != '=' && kTable[byte(n - 1)] == kInvalid) return invalid_symbol(n - 1, byte(n - 1));

  // Every complete quad but the last, which may carry padding.
  const size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = kTable[byte(i + k)];
      if (v == kInvalid) return invalid_symbol(i + k, byte(i + k));
      acc = acc << 6 | v;
    }
    out += static_cast<char>(acc >> 16);
    out += static_cast<char>((acc >> 8) & 0xFF);
    out += static_cast<char>(acc & 0xFF);
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (size_t k = 0; body + k < n; ++k) {
    unsigned char b = byte(body + k);
    if (b == '=') {
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, '=');
    uint8_t v = kTable[b];
    if (v == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = v;
  }
  if (n > 0 && count < 2) return std::unexpected("Invalid input length: " + std::to_string(body + count));
  if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  uint32_t acc =
      uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 | uint32_t{morsels[2]} << 14 | uint32_t{morsels[3]} << 8;
  const size_t tail_bytes = count * 6 / 8;
  const uint32_t unused = tail_bytes >= 4 ? 0 : ~uint32_t{0} >> (tail_bytes * 8);
  if (acc & unused)
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + count - 1) + ".");
  for (size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>((acc >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace util::base64
