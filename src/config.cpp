#include "config.h"

#include <cstdlib>

#include "util/text.h"

namespace config {

std::string backend_url() {
  const char* v = std::getenv("VORNIK_BACKEND_URL");
  if (v && util::is_valid_utf8(v)) return v;
  return std::string(kDefaultBackendUrl);
}

std::string ws_url() {
  std::string b = backend_url();
  // Byte-exact prefixes: an upper-case scheme is left as it is.
  if (b.starts_with("https://"))
    b = "wss://" + b.substr(8);
  else if (b.starts_with("http://"))
    b = "ws://" + b.substr(7);
  return b + "/ws/agent-sidecar";
}

}  // namespace config
