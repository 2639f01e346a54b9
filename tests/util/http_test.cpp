#include "util/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "build_config.h"
#include "support/backend_peer.h"
#include "support/http_peer.h"
#include "support/support.h"
#include "util/text.h"

using nlohmann::json;
using testsupport::HttpPeer;
using testsupport::TempDir;
namespace http = util::http;

namespace {

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::optional<std::string> header_of(const json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  return std::nullopt;
}

http::Client client(std::optional<std::string> ua = std::nullopt) {
  auto c = http::Client::build({ua});
  EXPECT_TRUE(c);
  return std::move(*c);
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  TempDir dir;
};

}  // namespace

TEST_F(HttpClient, GetAndPostCarryHeadersBodyAndHttp11) {
  HttpPeer peer(dir.path);
  peer.set_routes({{"/a", {{"status", 201}, {"body", "hello"}, {"headers", {{"X-Thing", "1"}}}}}});
  auto c = client();
  auto r = c.send({.url = peer.base_url() + "/a"});
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-thing"), "1");
  EXPECT_FALSE(r->body_error);

  auto p = c.send({.method = "POST",
                   .url = peer.base_url() + "/a",
                   .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                   .body = R"({"k":1})"});
  ASSERT_TRUE(p) << p.error().long_text();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["version"], "HTTP/1.1");
  EXPECT_FALSE(header_of(reqs[0], "User-Agent")) << "no User-Agent unless one is set";
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["body"], R"({"k":1})");
  EXPECT_EQ(header_of(reqs[1], "Authorization"), "Bearer t");
  EXPECT_FALSE(header_of(reqs[1], "Expect"));

  auto ua = client("vornik-agent/" VORNIK_VERSION " updater");
  ASSERT_TRUE(ua.send({.url = peer.base_url() + "/a"}));
  EXPECT_EQ(header_of(peer.requests().back(), "User-Agent"), "vornik-agent/" VORNIK_VERSION " updater");
}

TEST_F(HttpClient, HttpsTrustsOnlyTheRootsTheEnvironmentNames) {
  auto ca = testsupport::make_test_ca(dir.path);
  HttpPeer peer(dir.path, ca);
  peer.set_routes({{"/v", {{"body", "secure"}}}});

  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto c = client();
  auto r = c.send({.url = peer.base_url() + "/v"});
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->body, "secure");
  // The host name in the certificate works as well as the address.
  auto l = c.send({.url = "https://localhost:" + std::to_string(peer.port()) + "/v"});
  ASSERT_TRUE(l) << l.error().long_text();

  // A folder of hashed roots works the same way.
  unsetenv("SSL_CERT_FILE");
  auto certs = testsupport::hashed_roots(ca, dir / "certs");
  setenv("SSL_CERT_DIR", certs.c_str(), 1);
  auto d = client().send({.url = peer.base_url() + "/v"});
  ASSERT_TRUE(d) << d.error().long_text();

  // Another CA's file replaces the system store: the peer is not trusted.
  unsetenv("SSL_CERT_DIR");
  TempDir other;
  auto other_ca = testsupport::make_test_ca(other.path);
  setenv("SSL_CERT_FILE", other_ca.ca_cert.c_str(), 1);
  auto bad = client().send({.url = peer.base_url() + "/v"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain.front(), "error sending request for url (" + peer.base_url() + "/v)");
  EXPECT_GE(bad.error().chain.size(), 2u);
}

// A zoned IPv6 address only picks the interface: the certificate is still
// checked against the address. An impostor on [::1] with a trusted
// certificate for other names, reached through the zone by index (raw or
// percent-encoded), fails the request before anything is sent.
TEST_F(HttpClient, AZonedAddressIsCheckedAgainstTheCertificateLikeTheAddress) {
  if (testsupport::read_file("/proc/net/if_inet6").find("00000000000000000000000000000001") == std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback address here";
  auto ca = testsupport::make_test_ca(dir.path);  // localhost and 127.0.0.1 only
  testsupport::PyBackend impostor(&ca, "::1");
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  const std::string port = std::to_string(impostor.port());
  const std::string lo = std::to_string(if_nametoindex("lo"));
  for (const std::string& zone : {"%" + lo, "%25" + lo}) {
    std::string url = "https://[::1" + zone + "]:" + port + "/v";
    auto r = client().send({.url = url, .headers = {{"Authorization", "Bearer secret"}}});
    ASSERT_FALSE(r) << url << ": " << r->status;
    EXPECT_NE(r.error().long_text().find("certificate"), std::string::npos) << r.error().long_text();
  }
}

TEST_F(HttpClient, RedirectsAreFollowedCheckedAndStripCredentialsAcrossOrigins) {
  HttpPeer peer(dir.path);
  std::string other = "http://localhost:" + std::to_string(peer.port());
  peer.set_routes({{"/start", {{"status", 302}, {"location", "/mid"}}},
                   {"/mid", {{"status", 307}, {"location", other + "/end"}}},
                   {"/end", {{"body", "arrived"}}},
                   {"/see", {{"status", 303}, {"location", "/end"}}},
                   {"/loop", {{"status", 302}, {"location", "/loop"}}}});
  auto c = client();
  std::vector<std::string> asked;
  auto r = c.send({.url = peer.base_url() + "/start",
                   .headers = {{"Authorization", "Bearer secret"}},
                   .url_check = [&](const std::string& u) -> util::Result<void> {
                     asked.push_back(u);
                     return {};
                   }});
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->url, other + "/end");
  EXPECT_EQ(asked, (std::vector<std::string>{peer.base_url() + "/start", peer.base_url() + "/mid", other + "/end"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(header_of(reqs[1], "Authorization"), "Bearer secret") << "same origin keeps it";
  EXPECT_FALSE(header_of(reqs[2], "Authorization")) << "another host never sees it";

  // A refused target ends the exchange with the check's own error, unrequested.
  auto refused = c.send({.url = peer.base_url() + "/mid", .url_check = [&](const std::string& u) -> util::Result<void> {
                           if (u.find("localhost") != std::string::npos) return util::fail("no: " + u);
                           return {};
                         }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().long_text(), "no: " + other + "/end");
  EXPECT_EQ(peer.requests().size(), 4u);

  // 303 turns a POST into a GET without body.
  auto see = c.send({.method = "POST", .url = peer.base_url() + "/see", .body = "x"});
  ASSERT_TRUE(see);
  EXPECT_EQ(peer.requests().back()["method"], "GET");
  EXPECT_EQ(peer.requests().back()["body"], "");

  auto loop = c.send({.url = peer.base_url() + "/loop", .max_redirects = 3});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().chain.back(), "too many redirects");

  auto raw = c.send({.url = peer.base_url() + "/loop", .max_redirects = 0});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

TEST_F(HttpClient, BodyLimitFailsTheBodyReadNotTheRequest) {
  HttpPeer peer(dir.path);
  peer.set_routes({{"/announced", {{"status", 200}, {"fill", {{"byte", "a"}, {"count", 4096}}}}},
                   {"/chunked", {{"fill", {{"byte", "b"}, {"count", 3 << 20}}}, {"chunked", true}}},
                   {"/fits", {{"fill", {{"byte", "c"}, {"count", 1000}}}}}});
  auto c = client();
  auto a = c.send({.url = peer.base_url() + "/announced", .max_body = 1000});
  ASSERT_TRUE(a) << a.error().long_text();
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(a->body_error);
  EXPECT_EQ(a->body_error->long_text(), "response body longer than 1000 bytes");
  EXPECT_TRUE(a->body.empty()) << "refused from the announced length, before any byte";

  auto ch = c.send({.url = peer.base_url() + "/chunked", .max_body = 1 << 20});
  ASSERT_TRUE(ch) << ch.error().long_text();
  ASSERT_TRUE(ch->body_error);
  EXPECT_LE(ch->body.size(), 1u << 20);

  auto f = c.send({.url = peer.base_url() + "/fits", .max_body = 1000});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->body_error);
  EXPECT_EQ(f->body.size(), 1000u);
}

TEST_F(HttpClient, FailuresKeepTheirCauses) {
  HttpPeer peer(dir.path);
  peer.set_routes({{"/slow", {{"delay_ms", 3000}, {"body", "late"}}}, {"/short", {{"body", "abc"}, {"length", 100}}}});
  auto c = client();

  auto slow = c.send({.url = peer.base_url() + "/slow", .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().chain.at(1), "operation timed out");

  // The head arrived, the body never completes: a body failure.
  auto cut = c.send({.url = peer.base_url() + "/short", .timeout = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(cut) << cut.error().long_text();
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_error);

  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto refused = c.send({.url = refused_url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain.front(), "error sending request for url (" + refused_url + ")");
  EXPECT_EQ(refused.error().chain.back(), util::os_error_text(ECONNREFUSED));

  // A name that cannot be valid fails in the local resolver, no query sent.
  std::string bad_host = "http://" + std::string(70, 'a') + ".invalid/";
  auto dns = c.send({.url = bad_host});
  ASSERT_FALSE(dns);
  EXPECT_NE(dns.error().long_text().find("dns error"), std::string::npos) << dns.error().long_text();

  for (std::string u : {"ftp://127.0.0.1/x", "file:///etc/hostname", "", "not a url"}) {
    auto r = c.send({.url = u});
    EXPECT_FALSE(r) << u;
  }
}

TEST(HttpHelpers, StatusTextsAndLoopbackAddresses) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(599), "599");

  struct Case {
    const char* url;
    bool loopback;
  };
  for (auto [url, loopback] : std::vector<Case>{{"http://127.0.0.1:8080/x", true},
                                                {"http://127.1.2.3/", true},
                                                {"http://localhost/", true},
                                                {"http://LOCALHOST:1/", true},
                                                {"http://[::1]:9/", true},
                                                {"http://[::ffff:127.0.0.1]/", true},
                                                {"http://128.0.0.1/", false},
                                                {"http://example.invalid/", false},
                                                {"http://localhost.example.invalid/", false},
                                                {"http://127.0.0.1.example.invalid/", false},
                                                {"http://[::2]/", false},
                                                {"", false},
                                                {"no scheme", false}})
    EXPECT_EQ(http::is_loopback_url(url), loopback) << url;
  EXPECT_EQ(http::url_scheme("HTTPS://x.invalid/"), "https");
  EXPECT_EQ(http::url_scheme("ftp://x.invalid/"), "ftp");
  EXPECT_EQ(http::url_scheme(""), "");
}

TEST(HttpHelpers, HeaderValuesRefuseLineBreaksAndControlBytes) {
  struct Case {
    std::string value;
    bool valid;
  };
  for (const auto& [value, valid] : std::vector<Case>{{"Bearer abc.DEF-123", true},
                                                      {"", true},
                                                      {"a\tb", true},
                                                      {"caf\xC3\xA9 \x80\xFF", true},
                                                      {"a\r\nX-Evil: 1", false},
                                                      {"a\nb", false},
                                                      {std::string("a\0b", 3), false},
                                                      {"a\x1F", false},
                                                      {"a\x7F", false}})
    EXPECT_EQ(http::valid_header_value(value), valid) << util::quoted(value);
}
