#include "util/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// The system's default of a kind, as OpenSSL would load it: none when missing.
std::string system_default(const char* path) { return std::filesystem::exists(path) ? path : std::string(); }

}  // namespace

TEST(TrustedRoots, EachVariableReplacesOnlyTheDefaultOfItsKind) {
  const std::string sys_file = system_default(X509_get_default_cert_file());
  const std::string sys_dir = system_default(X509_get_default_cert_dir());
  ASSERT_FALSE(sys_dir.empty()) << "this machine has no default roots folder";
  struct Row {
    std::optional<std::string> file, dir;
    std::string want_file, want_dir;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, sys_file, sys_dir},
      {"/roots/a.pem", std::nullopt, "/roots/a.pem", sys_dir},
      {std::nullopt, "/roots/hashed", sys_file, "/roots/hashed"},
      {"/roots/a.pem", "/roots/hashed", "/roots/a.pem", "/roots/hashed"},
      {"", "", sys_file, sys_dir},  // empty counts as not set
      {"", "/roots/hashed", sys_file, "/roots/hashed"},
  };
  for (const auto& r : rows) {
    for (auto [name, v] : {std::pair{"SSL_CERT_FILE", r.file}, std::pair{"SSL_CERT_DIR", r.dir}}) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
    auto roots = util::trusted_roots();
    EXPECT_EQ(roots.file, r.want_file) << r.file.value_or("(unset)") << " / " << r.dir.value_or("(unset)");
    EXPECT_EQ(roots.dir, r.want_dir) << r.file.value_or("(unset)") << " / " << r.dir.value_or("(unset)");
  }
}
