// The parts of a ws:// or wss:// address that a connection needs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace util {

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
