#include "util/trusted_roots.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace util {

namespace {

std::string chosen(const char* variable, const char* system_default) {
  const char* v = std::getenv(variable);
  if (v && *v) return v;
  // libcurl refuses a bundle it cannot load, where OpenSSL goes on without it.
  std::error_code ec;
  if (!system_default || !std::filesystem::exists(system_default, ec)) return {};
  return system_default;
}

}  // namespace

TrustedRoots trusted_roots() {
  return {chosen("SSL_CERT_FILE", X509_get_default_cert_file()), chosen("SSL_CERT_DIR", X509_get_default_cert_dir())};
}

}  // namespace util
