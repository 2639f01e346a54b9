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

}  // namespace testsupport
