#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "support/http_peer.h"
#include "support/support.h"
#include "tools/dispatch/dispatch.h"
#include "tools/tool_call.h"
#include "util/http.h"
#include "util/log.h"

namespace asio = boost::asio;
using tools::json;
using tooltest::error;
using tooltest::ok;

namespace {

tools::Dispatched fetch(json args, std::string mode = "sandboxed", uint64_t timeout_ms = 30000) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, tools::dispatch("web_fetch", std::move(args), mode, std::nullopt, timeout_ms),
                            asio::use_future);
  io.run();
  return fut.get();
}

class WebFetch : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::HttpPeer peer{dir.path};
  std::string url(const std::string& path) { return peer.base_url() + path; }
};

}  // namespace

TEST_F(WebFetch, ResultAndRequestShape) {
  peer.set_routes({{"/page", {{"body", "héllo"}, {"headers", {{"X-Plain", "a b"}, {"X-Latin", "caf\u00e9"}}}}},
                   {"/missing", {{"status", 404}, {"body", "nope"}}}});
  auto r = ok(fetch({{"url", url("/page")}}));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], "héllo");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["url"], url("/page"));
  auto& h = r["headers"];
  EXPECT_NE(std::find(h.begin(), h.end(), json::array({"x-plain", "a b"})), h.end()) << h;
  // A Latin-1 byte in a value: the pair stays, with an empty value.
  EXPECT_NE(std::find(h.begin(), h.end(), json::array({"x-latin", ""})), h.end()) << h;
  EXPECT_NE(std::find(h.begin(), h.end(), json::array({"content-length", "6"})), h.end()) << h;

  auto req = peer.requests().back();
  json headers = json::object();
  for (auto& kv : req["headers"]) headers[kv[0].get<std::string>()] = kv[1];
  EXPECT_EQ(headers["Accept"], "*/*");
  EXPECT_FALSE(headers.contains("User-Agent"));
  EXPECT_FALSE(headers.contains("Accept-Encoding"));
  EXPECT_FALSE(headers.contains("Cookie"));

  auto nf = ok(fetch({{"url", url("/missing")}}));
  EXPECT_EQ(nf["status"], 404);
  EXPECT_EQ(nf["body"], "nope");

  // Upper-case scheme and a dot segment: fetched normalised, reported as sent.
  std::string odd = "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/x/../page#frag";
  EXPECT_EQ(ok(fetch({{"url", odd}}))["url"], odd);
  EXPECT_EQ(peer.requests().back()["path"], "/page");
}

TEST_F(WebFetch, RedirectLimitAndProtocols) {
  json routes = json::object();
  for (int i = 0; i < 11; ++i)
    routes["/r" + std::to_string(i)] = {{"status", 302}, {"location", "/r" + std::to_string(i + 1)}};
  routes["/r11"] = {{"body", "end"}};
  routes["/self"] = {{"status", 301}, {"location", "/self"}};
  routes["/ftp"] = {{"status", 302}, {"location", "ftp://127.0.0.1/x"}};
  routes["/file"] = {{"status", 302}, {"location", "file:///etc/passwd"}};
  peer.set_routes(routes);
  auto ten = ok(fetch({{"url", url("/r1")}}));  // r1 .. r10 redirect: ten hops
  EXPECT_EQ(ten["body"], "end");
  EXPECT_EQ(ten["status"], 200);
  for (auto path : {"/r0", "/self", "/ftp", "/file"}) {
    auto e = error(fetch({{"url", url(path)}}));
    EXPECT_TRUE(e.starts_with("web_fetch(" + url(path) + "): ")) << path << ": " << e;
  }
}

TEST_F(WebFetch, OnlyTheFiveRedirectCodesLeadOn) {
  json routes = {{"/end", {{"body", "arrived"}}}};
  for (int code : {300, 301, 302, 303, 304, 305, 306, 307, 308})
    routes["/s" + std::to_string(code)] = {{"status", code}, {"location", "/end"}, {"body", "stay"}};
  peer.set_routes(routes);
  for (int code : {301, 302, 303, 307, 308}) {
    auto r = ok(fetch({{"url", url("/s" + std::to_string(code))}}));
    EXPECT_EQ(r["status"], 200) << code;
    EXPECT_EQ(r["body"], "arrived") << code;
    EXPECT_EQ(peer.requests().back()["path"], "/end") << code;
  }
  // Any other 3xx is the answer, Location and all (304 carries no body).
  for (int code : {300, 304, 305, 306}) {
    auto before = peer.requests().size();
    auto r = ok(fetch({{"url", url("/s" + std::to_string(code))}}));
    EXPECT_EQ(r["status"], code);
    EXPECT_EQ(r["body"], code == 304 ? "" : "stay") << code;
    auto& h = r["headers"];
    EXPECT_NE(std::find(h.begin(), h.end(), json::array({"location", "/end"})), h.end()) << code << ": " << h;
    EXPECT_EQ(peer.requests().size(), before + 1) << code << " was followed";
  }
}

TEST_F(WebFetch, RefusalsInEveryMode) {
  for (std::string mode : {"sandboxed", "yolo"}) {
    for (auto [address, scheme] : {std::pair{"file:///etc/passwd", "file"},
                                   {"ftp://127.0.0.1/x", "ftp"},
                                   {"FTP://x/", "ftp"},
                                   {"data:text/plain,hi", "data"},
                                   {"ws://127.0.0.1/", "ws"},
                                   {"mailto:a@b.c", "mailto"}}) {
      auto d = fetch({{"url", address}}, mode);
      auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&d.v);
      ASSERT_NE(grant, nullptr) << address;
      EXPECT_EQ(grant->suggested_grant, "network_egress");
      EXPECT_EQ(grant->reason, std::string("web_fetch only allows http/https (got ") + scheme + ")");
    }
  }
  EXPECT_EQ(error(fetch({{"url", "example.com"}})),
            "invalid_args: bad url \"example.com\": relative URL without a base");
  EXPECT_EQ(error(fetch({{"url", ""}})), "invalid_args: bad url \"\": relative URL without a base");
  EXPECT_EQ(error(fetch({{"url", "http://"}})), "invalid_args: bad url \"http://\": empty host");
  EXPECT_EQ(error(fetch({{"url", 5}})), "invalid_args: missing required arg \"url\"");
  EXPECT_EQ(error(fetch(nullptr)), "invalid_args: missing required arg \"url\"");
}

TEST_F(WebFetch, BodyCapCountsTheRest) {
  static std::vector<std::string> lines;  // the sink outlives the test
  static std::mutex mu;
  logging::install_for_test({*logging::Filter::parse("vornik_agent=info"), false}, [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  peer.set_routes({{"/big", {{"fill", {{"byte", "a"}, {"count", 52428801}}}}},
                   {"/exact", {{"fill", {{"byte", "b"}, {"count", 52428800}}}}}});
  auto big = ok(fetch({{"url", url("/big")}}));
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["body"].get_ref<const std::string&>().size(), 52428800u);
  auto exact = ok(fetch({{"url", url("/exact")}}));
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["body"].get_ref<const std::string&>().size(), 52428800u);
  std::lock_guard g(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("web_fetch ok"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find("52428801"), std::string::npos) << lines[lines.size() - 2];
  EXPECT_NE(lines.back().find("52428800"), std::string::npos) << lines.back();
}

TEST(WebFetchTls, TrustsTheCertificateFileItIsGiven) {
  testsupport::TempDir dir;
  auto ca = testsupport::make_test_ca(dir.path);
  testsupport::HttpPeer peer(dir.path, ca);
  peer.set_routes({{"/s", {{"body", "secure"}}}});
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto r = ok(fetch({{"url", peer.base_url() + "/s"}}));
  EXPECT_EQ(r["body"], "secure");
  // Another CA: the server is not trusted.
  testsupport::TempDir other;
  auto ca2 = testsupport::make_test_ca(other.path);
  ::setenv("SSL_CERT_FILE", ca2.ca_cert.c_str(), 1);
  auto e = error(fetch({{"url", peer.base_url() + "/s"}}));
  EXPECT_TRUE(e.starts_with("web_fetch(" + peer.base_url() + "/s): ")) << e;
  ::unsetenv("SSL_CERT_FILE");
}

// web_fetch and the HTTP client trust the same roots, whichever of the two
// variables is set: the one set replaces the system's default of its kind only.
TEST(WebFetchTls, TrustsTheRootsTheHttpClientTrusts) {
  testsupport::TempDir dir, other_dir;
  auto ca = testsupport::make_test_ca(dir.path);
  auto other = testsupport::make_test_ca(other_dir.path);
  const std::string ca_dir = testsupport::hashed_roots(ca, dir / "hashed").string();
  const std::string other_ca_dir = testsupport::hashed_roots(other, other_dir / "hashed").string();
  testsupport::HttpPeer peer(dir.path, ca);
  peer.set_routes({{"/s", {{"body", "secure"}}}});
  struct Row {
    std::optional<std::string> file, dir;
    bool trusted;
  };
  const Row rows[] = {
      {ca.ca_cert.string(), std::nullopt, true},
      {std::nullopt, ca_dir, true},
      {other.ca_cert.string(), std::nullopt, false},
      {std::nullopt, other_ca_dir, false},
      {ca.ca_cert.string(), other_ca_dir, true},  // both kinds at once: the file's root serves
      {"", ca_dir, true},                         // empty counts as not set
      {ca.ca_cert.string(), "", true},
      {std::nullopt, std::nullopt, false},  // the system's roots know no test CA
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  for (const auto& r : rows) {
    set("SSL_CERT_FILE", r.file);
    set("SSL_CERT_DIR", r.dir);
    std::string label = "SSL_CERT_FILE=" + r.file.value_or("(unset)") + " SSL_CERT_DIR=" + r.dir.value_or("(unset)");
    auto fetched = fetch({{"url", peer.base_url() + "/s"}});
    auto* done = std::get_if<tools::Dispatched::Done>(&fetched.v);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ok, r.trusted) << label << ": " << done->error.value_or("");
    auto client = util::http::Client::build();
    ASSERT_TRUE(client);
    auto sent = client->send({.url = peer.base_url() + "/s"});
    EXPECT_EQ(sent.has_value(), r.trusted) << label << (sent ? "" : ": " + sent.error().long_text());
  }
}

TEST(WebFetchTls, SpeaksHttp11EvenWhereH2IsOffered) {
  testsupport::TempDir dir;
  auto ca = testsupport::make_test_ca(dir.path);
  testsupport::HttpPeer peer(dir.path, ca);  // its ALPN offers h2 first
  peer.set_routes({{"/v", {{"status", 302}, {"location", "/w"}}}, {"/w", {{"body", "one-one"}}}});
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto r = ok(fetch({{"url", peer.base_url() + "/v"}}));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(r["body"], "one-one");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req["alpn"], "http/1.1") << req.dump();
    EXPECT_EQ(req["version"], "HTTP/1.1") << req.dump();
  }
}
