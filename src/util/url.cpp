#include "util/url.h"

#include <algorithm>

namespace util {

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
