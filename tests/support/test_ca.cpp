#include "support/test_ca.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.h"

namespace testsupport {

TestCa make_test_ca(const std::filesystem::path& dir, const std::string& san) {
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto run = [](const std::vector<std::string>& argv) {
    auto r = run_program(argv, {}, 60);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  const std::string ec = "ec_paramgen_curve:prime256v1";
  run({"openssl", "req",
       "-x509",   "-newkey",
       "ec",      "-pkeyopt",
       ec,        "-nodes",
       "-keyout", (dir / "ca.key").string(),
       "-out",    ca.ca_cert.string(),
       "-days",   "2",
       "-subj",   "/CN=vornik test CA",
       "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", ca.server_key.string(), "-out",
       (dir / "server.csr").string(), "-subj", "/CN=localhost"});
  write_file(dir / "server.ext",
             "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.ca_cert.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile",
       (dir / "server.ext").string()});
  return ca;
}

std::filesystem::path hashed_roots(const TestCa& ca, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca.ca_cert, dir / "ca.pem", std::filesystem::copy_options::overwrite_existing);
  auto r = run_program({"openssl", "rehash", dir.string()}, {}, 60);
  if (r.exit_code != 0) throw std::runtime_error("openssl rehash failed: " + r.err);
  return dir;
}

}  // namespace testsupport
