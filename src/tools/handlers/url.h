// Absolute web addresses parsed by the WHATWG URL rules (what browsers and
// Node's `new URL()` do): enough of every scheme to know it, and the whole
// address for the special schemes http, https, ws, wss and ftp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::handlers::url {

struct Url {
  std::string scheme;  // lower case
  // The rest is filled only for http, https, ws, wss and ftp (`full`).
  bool full = false;
  std::string username, password;  // percent-encoded
  std::string host;                // serialised: domain, IPv4 dotted, or [IPv6]
  std::optional<uint16_t> port;    // none for the scheme's default port
  std::vector<std::string> path;   // segments, percent-encoded
  std::optional<std::string> query, fragment;

  // The serialised address ("href"); for a partial parse just "scheme:".
  std::string href() const;
  // The same without the fragment: what goes on the wire.
  std::string without_fragment() const;
};

// The parser's message on failure ("relative URL without a base", "empty host", ...).
std::expected<Url, std::string> parse(std::string_view input);

}  // namespace tools::handlers::url
