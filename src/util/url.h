// Web addresses: absolute ones parsed by the WHATWG URL rules (what browsers
// and Node's `new URL()` do), the parts of a ws:// or wss:// address that a
// connection needs, and percent-encoding and -decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Enough of every scheme to know it, and the whole address for the special
// schemes http, https, ws, wss and ftp.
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
std::expected<Url, std::string> parse_url(std::string_view input);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex): a value that
// stands for itself in any part of an address and in a form body.
std::string percent_encode(std::string_view in);
// An application/x-www-form-urlencoded value decoded: every "%XX" escape turned
// into its byte ("%" without two hex digits stays as written), "+" into a space.
std::string form_decode(std::string_view in);

// The parts of a ws:// or wss:// address that a connection needs.
struct ServerAddress {
  std::string host;         // for name resolution and certificate checks (no brackets)
  std::string port;         // as written, or the default when there is none
  std::string host_header;  // the authority as written, without user info
  std::string target;       // path and query, at least "/"
};

// Why an address does not split; each caller words it its own way.
enum class AddressFault {
  authority,   // a bracketed host without "]", or something else than ":port" after it
  empty_host,  // nothing left of the host once user info and port are gone
  port,        // not all digits, or above 65535
};

// Splits what follows "scheme://": the authority up to the first "/", "?" or
// "#", user info dropped, an IPv6 host in brackets, then the path and query
// (the fragment dropped). An empty port ("host:") takes `default_port`.
std::expected<ServerAddress, AddressFault> split_server_address(std::string_view after_scheme,
                                                                std::string_view default_port);

}  // namespace util
