// The roots every TLS client of the agent trusts (the WebSocket dial, the
// HTTP client, web_fetch): one rule for all of them.
#pragma once

#include <string>

namespace util {

// A bundle of root certificates in PEM and a folder of hashed roots
// (`openssl rehash`); empty: none of that kind.
struct TrustedRoots {
  std::string file;
  std::string dir;
};

// OpenSSL's own rule, kind by kind: SSL_CERT_FILE, when set and not empty,
// replaces the system's default bundle, and SSL_CERT_DIR the system's default
// folder; a kind whose variable is not set keeps the system's default (none
// when that does not exist).
TrustedRoots trusted_roots();

}  // namespace util
