// wss sessions against the python backend with a test CA made by openssl.
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "support/backend_peer.h"
#include "support/support.h"
#include "util/runtime.h"
#include "ws_client/session.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::future<util::Result<void>> start_session(std::string url) {
  auto o = ws_client::default_session_options();
  o.timings.settle = 100ms;
  o.seams.ws_url = [url] { return url; };
  o.seams.codex_detect = [] { return codex_service::CodexStatus{}; };
  return boost::asio::co_spawn(runtime::io(), ws_client::run_one_session_with(o, "tls-token", "dev-tls"),
                               boost::asio::use_future);
}

TEST(SessionTls, TrustsTheCertificateFileItIsGivenAndChecksTheHostName) {
  testsupport::TempDir dir;
  auto tls = testsupport::make_test_ca(dir.path);
  testsupport::PyBackend backend(&tls);
  std::string port = std::to_string(backend.port());
  // Also loopback, but not a name the certificate holds.
  testsupport::PyBackend elsewhere(&tls, "127.0.0.2");
  auto empty_dir = dir / "no-roots";
  std::filesystem::create_directories(empty_dir);

  // Not trusted: neither the system roots nor an empty folder know the test root.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  for (bool use_dir : {false, true}) {
    if (use_dir) setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    auto f = start_session("wss://localhost:" + port + "/ws/agent-sidecar");
    ASSERT_EQ(f.wait_for(testsupport::kWaitLimit), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().short_text(), "WS handshake failed") << r.error().long_text();
  }
  unsetenv("SSL_CERT_DIR");

  setenv("SSL_CERT_FILE", tls.ca_cert.c_str(), 1);
  // Trusted root, wrong name: the certificate names localhost and 127.0.0.1 only.
  auto wrong = start_session("wss://127.0.0.2:" + std::to_string(elsewhere.port()) + "/ws/agent-sidecar");
  ASSERT_EQ(wrong.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto wr = wrong.get();
  ASSERT_FALSE(wr.has_value());
  EXPECT_EQ(wr.error().short_text(), "WS handshake failed");

  EXPECT_EQ(elsewhere.events().size(), 1u);  // "listening" only: no WebSocket came through

  // A host name and an address literal, each checked against the certificate.
  int conn = 0;
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto ok = start_session("wss://" + host + ":" + port + "/ws/agent-sidecar");
    ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(conn).empty(); })) << host;
    backend.send_text(
        R"({"type":"tool_call","request_id":"t1","thread_id":"x","tool":"echo","args":{"z":1,"a":[true]}})");
    ASSERT_TRUE(backend.wait_until([&] { return backend.texts(conn).size() >= 2; }));
    backend.command({{"cmd", "close"}, {"code", 1000}, {"reason", "bye"}});
    ASSERT_EQ(ok.wait_for(testsupport::kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(ok.get().has_value());
    auto texts = backend.texts(conn);
    EXPECT_EQ(json::parse(texts[0])["type"], "register");
    EXPECT_EQ(texts[1], R"({"type":"tool_result","request_id":"t1","ok":true,"result":{"echo":{"a":[true],"z":1}}})");
    ++conn;
  }
  // The failed handshakes never reached the WebSocket layer.
  int connected = 0;
  for (auto& e : backend.events()) {
    if (e["event"] != "connected") continue;
    ++connected;
    bool auth = false;
    for (auto& h : e["headers"]) auth |= h[0] == "Authorization" && h[1] == "Bearer tls-token";
    EXPECT_TRUE(auth) << e.dump();
    EXPECT_EQ(e["path"], "/ws/agent-sidecar");
  }
  EXPECT_EQ(connected, 2);
}

// A zoned IPv6 address only picks the interface: the certificate is checked
// against the address as without the zone. An impostor on [::1] with a
// trusted certificate for other names, reached as [::1%<lo's index>], never
// sees the upgrade and so never the token; a certificate that names ::1 is
// accepted the same way.
TEST(SessionTls, AZonedAddressIsCheckedAgainstTheCertificateLikeTheAddress) {
  if (testsupport::read_file("/proc/net/if_inet6").find("00000000000000000000000000000001") == std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback address here";
  const std::string lo_index = std::to_string(if_nametoindex("lo"));
  testsupport::TempDir others_dir, genuine_dir;
  auto others = testsupport::make_test_ca(others_dir.path);  // localhost and 127.0.0.1 only
  auto genuine = testsupport::make_test_ca(genuine_dir.path, "IP:::1");
  testsupport::PyBackend impostor(&others, "::1");
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", others.ca_cert.c_str(), 1);
  auto f = start_session("wss://[::1%" + lo_index + "]:" + std::to_string(impostor.port()) + "/ws/agent-sidecar");
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().long_text(), "WS handshake failed: certificate verify failed (SSL routines)");
  EXPECT_EQ(impostor.events().size(), 1u) << "\"listening\" only: no upgrade, no Authorization";

  testsupport::PyBackend backend(&genuine, "::1");
  setenv("SSL_CERT_FILE", genuine.ca_cert.c_str(), 1);
  auto ok = start_session("wss://[::1%" + lo_index + "]:" + std::to_string(backend.port()) + "/ws/agent-sidecar");
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); }));
  backend.command({{"cmd", "close"}, {"code", 1000}, {"reason", "bye"}});
  ASSERT_EQ(ok.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(ok.get().has_value());
}

}  // namespace
