#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "util/text.h"

namespace util {

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return hex_value(static_cast<char>(c)) >= 0; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets (bytes of 0x80 and above are always encoded).
// Component keeps only the unreserved bytes A-Z a-z 0-9 - . _ ~.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo, Component };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment:
      return any(" \"<>`");
    case Set::Query:
      return any(" \"#<>");
    case Set::SpecialQuery:
      return any(" \"#<>'");
    case Set::Path:
      return any(" \"#<>?`{}");
    case Set::Userinfo:
      return any(" \"#<>?`{}^/:;=@[\\]|");
    case Set::Component:
      return !is_alpha(c) && !is_digit(c) && !any("-._~");
  }
  return false;
}

void encode_into(std::string& out, unsigned char c, Set set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Shared by the URL host parser (no "+" rule) and form values ("+" is a space).
std::string decode_escapes(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (plus_is_space && c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const std::string err = "invalid IPv6 address";
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::unexpected(err);
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return std::unexpected(err);
    if (c(p) == ':') {
      if (compress != -1) return std::unexpected(err);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(c(p)))
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(p)))), ++p, ++length;
    if (c(p) == '.') {
      if (length == 0) return std::unexpected(err);
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::unexpected(err);
      int seen = 0;
      while (c(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4)
            ++p;
          else
            return std::unexpected(err);
        }
        if (!is_digit(c(p))) return std::unexpected(err);
        while (is_digit(c(p))) {
          int n = c(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::unexpected(err);
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::unexpected(err);
          ++p;
        }
        a[static_cast<size_t>(piece)] = static_cast<uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::unexpected(err);
      break;
    } else if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::unexpected(err);
    } else if (c(p) != kEof) {
      return std::unexpected(err);
    }
    a[static_cast<size_t>(piece++)] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(err);
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[static_cast<size_t>(i)], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None on failure.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch))
      d = hex_value(static_cast<char>(ch));
    else if (radix == 10 && is_digit(ch))
      d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7')
      d = ch - '0';
    else
      return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // far out of range; stays out
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  const std::string err = "invalid IPv4 address";
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(err);
  std::vector<uint64_t> nums;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(err);
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::unexpected(err);
  if (nums.back() >= (uint64_t{1} << (8 * (5 - nums.size())))) return std::unexpected(err);
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char ch : domain) ascii = ascii && ch < 0x80;
  bool punycode = false;
  for (auto label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && lower_ascii(label[0]) == 'x' && lower_ascii(label[1]) == 'n' &&
                            label[2] == '-' && label[3] == '-');
  if (ascii && !punycode) {
    std::string out = domain;
    for (auto& ch : out) ch = lower_ascii(ch);
    return out;
  }
  UErrorCode ec = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &ec);
  if (!idna) return std::unexpected(std::string("invalid international domain name"));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  ec = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &ec);
  // Hyphen placement and DNS lengths are not checked by the URL rules.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(ec) || (info.errors & ~kIgnored) != 0 || n <= 0)
    return std::unexpected(std::string("invalid international domain name"));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(decode_escapes(input, false));
  if (!ascii) return ascii;
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char ch : *ascii) {
    if (ch <= 0x20 || ch == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(ch)) != std::string_view::npos)
      return std::unexpected(std::string("invalid domain character"));
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::string percent_encode(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3);
  for (unsigned char c : in) encode_into(out, c, Set::Component);
  return out;
}

std::string form_decode(std::string_view in) { return decode_escapes(in, true); }

std::string Url::without_fragment() const {
  std::string out = scheme + ":";
  if (!full) return out;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (auto& seg : path) out += "/" + seg;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = without_fragment();
  if (full && fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char ch : raw)
    if (ch != '\t' && ch != '\n' && ch != '\r') in += ch;

  const std::string relative = "relative URL without a base";
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : kEof; };
  Url u;
  if (!is_alpha(c(0))) return std::unexpected(relative);
  while (is_alpha(c(p)) || is_digit(c(p)) || c(p) == '+' || c(p) == '-' || c(p) == '.')
    u.scheme += lower_ascii(in[p++]);
  if (c(p) != ':') return std::unexpected(relative);
  ++p;
  // Only the special schemes with an authority are parsed further.
  if (!default_port(u.scheme)) return u;
  u.full = true;

  // Special authority slashes: any run of '/' and '\' is skipped.
  while (c(p) == '/' || c(p) == '\\') ++p;

  // Authority: userinfo up to the last '@' before the host ends.
  size_t host_start = p;
  {
    size_t end = p;
    while (c(end) != kEof && c(end) != '/' && c(end) != '\\' && c(end) != '?' && c(end) != '#') ++end;
    std::string_view authority(in.data() + p, end - p);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      auto colon = info.find(':');
      std::string_view user = info.substr(0, colon);
      for (unsigned char ch : user) encode_into(u.username, ch, Set::Userinfo);
      if (colon != std::string_view::npos)
        for (unsigned char ch : info.substr(colon + 1)) encode_into(u.password, ch, Set::Userinfo);
      if (at + 1 == authority.size()) return std::unexpected(std::string("empty host"));
      host_start = p + at + 1;
    }
    p = host_start;
  }

  // Host, then an optional port.
  std::string buffer;
  bool brackets = false;
  for (;; ++p) {
    int ch = c(p);
    if (ch == ':' && !brackets) break;
    if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
    if (ch == '[') brackets = true;
    if (ch == ']') brackets = false;
    buffer += static_cast<char>(ch);
  }
  if (buffer.empty()) return std::unexpected(std::string("empty host"));
  auto host = parse_host(buffer);
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  if (c(p) == ':') {
    ++p;
    std::string digits;
    while (is_digit(c(p))) digits += in[p++];
    if (c(p) != kEof && c(p) != '/' && c(p) != '\\' && c(p) != '?' && c(p) != '#')
      return std::unexpected(std::string("invalid port number"));
    if (!digits.empty()) {
      auto first = digits.find_first_not_of('0');
      std::string_view sig = first == std::string::npos ? "0" : std::string_view(digits).substr(first);
      if (sig.size() > 5 || std::stoul(std::string(sig)) > 65535)
        return std::unexpected(std::string("invalid port number"));
      auto port = static_cast<uint16_t>(std::stoul(std::string(sig)));
      if (port != *default_port(u.scheme)) u.port = port;
    }
  }

  // Path: segments split at '/' and '\', dot segments resolved.
  auto is_single_dot = [](const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_double_dot = [](std::string s) {
    for (auto& ch : s) ch = lower_ascii(ch);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
  };
  if (c(p) == '/' || c(p) == '\\') ++p;
  buffer.clear();
  for (;; ++p) {
    int ch = c(p);
    if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
      bool slash = ch == '/' || ch == '\\';
      if (is_double_dot(buffer)) {
        if (!u.path.empty()) u.path.pop_back();
        if (!slash) u.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) u.path.emplace_back();
      } else {
        u.path.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
      continue;
    }
    encode_into(buffer, static_cast<unsigned char>(ch), Set::Path);
  }
  if (c(p) == '?') {
    ++p;
    u.query.emplace();
    while (c(p) != kEof && c(p) != '#') encode_into(*u.query, static_cast<unsigned char>(in[p++]), Set::SpecialQuery);
  }
  if (c(p) == '#') {
    ++p;
    u.fragment.emplace();
    while (c(p) != kEof) encode_into(*u.fragment, static_cast<unsigned char>(in[p++]), Set::Fragment);
  }
  return u;
}

std::expected<ServerAddress, AddressFault> split_server_address(std::string_view rest, std::string_view default_port) {
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AddressFault::authority);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(AddressFault::authority);
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(AddressFault::empty_host);
  // Leading zeros do not count towards the limit ("000080" is port 80).
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(AddressFault::port);
  }
  std::string_view significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (significant.size() > 5 || (significant.size() == 5 && significant > "65535")) {
    return std::unexpected(AddressFault::port);
  }
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  ServerAddress a;
  a.host = std::string(host);
  a.port = port.empty() ? std::string(default_port) : std::string(port);
  a.host_header = std::string(authority);
  a.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return a;
}

}  // namespace util
