// A throw-away certificate authority for TLS tests.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The test root to trust (SSL_CERT_FILE) and a server certificate it signed
// for the subject alternative names `san`, made with openssl in `dir`.
struct TestCa {
  std::filesystem::path ca_cert, server_cert, server_key;
};
TestCa make_test_ca(const std::filesystem::path& dir, const std::string& san = "IP:127.0.0.1,DNS:localhost");

// A folder `dir` holding the test root alone under its hash name (`openssl
// rehash`), as SSL_CERT_DIR names one.
std::filesystem::path hashed_roots(const TestCa& ca, const std::filesystem::path& dir);

}  // namespace testsupport
