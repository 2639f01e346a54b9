// The xAI sign-in against loopback peers: an HTTPS discovery and token server
// trusted through a test CA, a plain-HTTP backend on loopback, and a stand-in
// `open` that plays the browser on the redirect address. The listener takes
// a free port here (the fixed one is the default setting).
#include "ws_client/xai_auth/xai_auth.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/http_peer.h"
#include "support/log_capture.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "support/test_ca.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/url.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::TempDir;

namespace {

testsupport::LogCapture& logs() {
  static const auto l = testsupport::capture_logs("debug");
  return *l;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  size_t i = 0;
  while (i <= rest.size()) {
    size_t amp = rest.find('&', i);
    if (amp == std::string::npos) amp = rest.size();
    std::string piece = rest.substr(i, amp - i);
    auto eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
    i = amp + 1;
  }
  return out;
}

std::string header_of(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "";
}

bool has_header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
  return false;
}

// A listening socket on a free loopback port, closed on destruction.
struct Squatter {
  int fd = -1;
  uint16_t port = 0;
  Squatter() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Squatter() { close(fd); }
};

bool port_refuses(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return rc != 0;
}

// Callback parameters in order (a value of none: the key alone).
json params(std::initializer_list<std::pair<const char*, std::optional<std::string>>> kv) {
  json out = json::array();
  for (auto& [k, v] : kv) out.push_back(json::array({k, v ? json(*v) : json(nullptr)}));
  return out;
}

json callback(std::initializer_list<std::pair<const char*, std::optional<std::string>>> kv) {
  return json::object({{"callback", params(kv)}});
}

json get(const char* path) { return json::object({{"get", path}}); }

const json kTokens = {{"access_token", "at-SECRET-1"},
                      {"refresh_token", "rt-SECRET-2"},
                      {"id_token", "id-SECRET-3"},
                      {"token_type", "bearer"},
                      {"expires_in", 7200}};

class XaiAuth : public ::testing::Test {
 protected:
  TempDir dir;
  testsupport::TestCa ca = testsupport::make_test_ca(dir.path);
  testsupport::HttpPeer xai{dir / "xai-peer", ca};
  testsupport::HttpPeer backend{dir / "backend-peer"};
  testsupport::SimMac mac;
  fs::path script = dir / "open-script.json";
  fs::path open_log = dir / "open.log";
  fs::path answers = dir / "answers.jsonl";

  static void SetUpTestSuite() { logs(); }

  void SetUp() override {
    setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    fs::path wrapper = dir / "open";
    testsupport::write_file(wrapper, "#!/bin/sh\nexec /usr/bin/python3 " + testsupport::peers_dir() +
                                         "/fake-open.py --script " + script.string() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    mac.set({{"programs", {{"open", wrapper.string()}}}});
    browser(json::array({callback({{"code", "the-code"}, {"state", "$state"}})}));
    serve_tokens(kTokens);
    backend.set_routes({{"/api/sidecar/xai-tokens", {{"status", 200}, {"body", "{}"}}}});
  }

  fs::path xai_dir() const { return dir / "xai-peer"; }

  void discovery(json body, int status = 200) {
    routes_["/.well-known/openid-configuration"] = {{"status", status},
                                                    {"body", body.is_string() ? body.get<std::string>() : body.dump()}};
    xai.set_routes(routes_);
  }
  void serve_tokens(json body, int status = 200) {
    if (routes_.empty()) {
      discovery(
          {{"authorization_endpoint", xai.base_url() + "/authorize"}, {"token_endpoint", xai.base_url() + "/token"}});
    }
    routes_["/token"] = {{"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()}};
    xai.set_routes(routes_);
  }
  // What the stand-in browser does after `open` returns.
  void browser(json steps, int exit_status = 0) {
    testsupport::write_file(
        script,
        json({{"log", open_log.string()}, {"answers", answers.string()}, {"exit", exit_status}, {"steps", steps}})
            .dump());
  }

  ws_client::xai_auth::Settings settings() const {
    ws_client::xai_auth::Settings s;
    s.discovery_url = xai.base_url() + "/.well-known/openid-configuration";
    s.port = 0;
    s.callback_limit = 20s;
    s.read_limit = 300ms;
    return s;
  }
  std::string backend_url() const { return backend.base_url(); }

  util::Result<ws_client::xai_auth::AuthJson> flow(ws_client::xai_auth::Settings s, std::string backend_base = "",
                                                   std::string token = "tok") {
    if (backend_base.empty()) backend_base = backend_url();
    auto f =
        asio::co_spawn(runtime::io(), ws_client::xai_auth::run_xai_auth_flow(token, backend_base, s), asio::use_future);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  // The sign-in task's one frame (empty when it sent none).
  std::string task(ws_client::xai_auth::Settings s, std::string backend_base = "") {
    if (backend_base.empty()) backend_base = backend_url();
    auto q = ws_client::make_outbound_queue();
    auto f = asio::co_spawn(runtime::io(), ws_client::xai_auth::sign_in_task("x1", "tok", backend_base, q.sender, s),
                            asio::use_future);
    q.sender.reset();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    f.get();
    auto m = asio::co_spawn(runtime::io(), q.receiver.recv(), asio::use_future).get();
    return m ? m->data : "";
  }

  std::vector<std::string> opened() const { return read_lines(open_log); }
  std::vector<json> answered() const {
    std::vector<json> out;
    for (auto& l : read_lines(answers)) out.push_back(json::parse(l));
    return out;
  }
  // Waits for the stand-in browser's answers (it runs on after `open` returned).
  std::vector<json> answered(size_t n) const {
    testsupport::wait_until([&] { return answered().size() >= n; });
    return answered();
  }
  std::vector<json> requests_to(const testsupport::HttpPeer& p, const std::string& path) const {
    std::vector<json> out;
    for (auto& r : p.requests())
      if (r["path"].get<std::string>().starts_with(path)) out.push_back(r);
    return out;
  }

  json routes_ = json::object();
};

std::string page_answer(std::string_view page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

std::string failed_frame(const std::string& error) {
  return R"({"type":"xai_auth_done","request_id":"x1","ok":false,"error":)" + json(error).dump() + "}";
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

TEST_F(XaiAuth, SignsInAndHandsTheTokensOver) {
  browser(json::array({get("/favicon.ico"), get("/"), callback({{"code", "c%2Bd+e"}, {"state", "$state"}})}));
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(task(settings(), backend_url() + "//"), R"({"type":"xai_auth_done","request_id":"x1","ok":true})");

  // The authorize address: the endpoint as given, then the fixed query order and encoding.
  ASSERT_EQ(opened().size(), 1u);
  const std::string url = opened()[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      url, m,
      std::regex("(.*)/authorize\\?client_id=" VORNIK_XAI_CLIENT_ID "&response_type=code&redirect_uri="
                 "http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)%2Fcallback&scope=openid%20profile%20email%20offline_access%"
                 "20grok-cli%3Aaccess%20api%3Aaccess&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&"
                 "state=([A-Za-z0-9_-]{32})")))
      << url;
  EXPECT_EQ(m[1], xai.base_url());
  const std::string port = m[2], challenge = m[3];

  // 404 for other paths while the wait goes on, then the page; the listener is closed after.
  auto a = answered(3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["response"], kNotFound);
  EXPECT_EQ(a[1]["response"], kNotFound);
  EXPECT_EQ(a[2]["response"], page_answer(ws_client::xai_auth::signed_in_page()));
  EXPECT_TRUE(port_refuses(static_cast<uint16_t>(std::stoi(port))));

  // The code exchange: form fields in order, the verifier matching the challenge, HTTP/1.1, no user agent.
  auto token = requests_to(xai, "/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["method"], "POST");
  EXPECT_EQ(token[0]["version"], "HTTP/1.1");
  EXPECT_FALSE(has_header(token[0], "User-Agent"));
  EXPECT_EQ(header_of(token[0], "Content-Type"), "application/x-www-form-urlencoded");
  std::smatch f;
  const std::string body = token[0]["body"];
  ASSERT_TRUE(std::regex_match(body, f,
                               std::regex("grant_type=authorization_code&code=c%2Bd%20e&redirect_uri=http%3A%2F%2F127"
                                          "\\.0\\.0\\.1%3A" +
                                          port +
                                          "%2Fcallback&client_id=" VORNIK_XAI_CLIENT_ID "&code_verifier=("
                                          "[A-Za-z0-9_-]{64})")))
      << body;
  EXPECT_EQ(ws_client::xai_auth::challenge_of(f[1].str()), challenge);
  auto disc = requests_to(xai, "/.well-known/openid-configuration");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_FALSE(has_header(disc[0], "User-Agent"));

  // The hand-over: one slash before the path, the device token, the record's key order.
  auto push = requests_to(backend, "/");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0]["path"], "/api/sidecar/xai-tokens");
  EXPECT_EQ(header_of(push[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(header_of(push[0], "Content-Type"), "application/json");
  const std::string pushed = push[0]["body"];
  std::smatch p;
  ASSERT_TRUE(std::regex_match(
      pushed, p,
      std::regex(
          R"re(\{"auth_json":\{"access_token":"at-SECRET-1","refresh_token":"rt-SECRET-2","id_token":"id-SECRET-3",)re"
          R"re("token_type":"bearer","expires_at":(\d+),"last_refresh":")re"
          R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"\}\})re")))
      << pushed;
  const int64_t at = std::stoll(p[1]);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(at, now + 7200);
  EXPECT_LE(at, now + 7200 + 60);

  // Nothing secret reached the log.
  for (auto& line : logs().lines()) {
    for (std::string secret :
         {std::string("SECRET"), f[1].str(), std::string("c+d e"), std::string("authorize?"), challenge}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  bool waiting_line = false;
  for (auto& line : logs().lines())
    waiting_line |= line.ends_with("INFO xAI OAuth: opened browser, waiting for callback on 127.0.0.1:" + port + "\n");
  EXPECT_TRUE(waiting_line) << testing::PrintToString(logs().lines());
}

TEST_F(XaiAuth, TokenAnswerDefaultsAndTheLastCodeWins) {
  serve_tokens({{"access_token", "a"}});
  browser(json::array({callback(
      {{"code", "first"}, {"state", "$state"}, {"code", "second"}, {"other", "x"}, {"bare", std::nullopt}})}));
  auto r = flow(settings());
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->refresh_token, "");
  EXPECT_EQ(r->id_token, "");
  EXPECT_EQ(r->token_type, "Bearer");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(r->expires_at), static_cast<double>(now + 3600), 60);
  auto token = requests_to(xai, "/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(token[0]["body"].get<std::string>().starts_with("grant_type=authorization_code&code=second&"));
  auto push = requests_to(backend, "/api/sidecar/xai-tokens");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_TRUE(push[0]["body"].get<std::string>().starts_with(
      R"({"auth_json":{"access_token":"a","refresh_token":"","id_token":"","token_type":"Bearer","expires_at":)"));
}

TEST_F(XaiAuth, CallbackRefusalsGetTheFailurePage) {
  struct Case {
    json params;
    std::string cause;  // empty: signed in
  } cases[] = {
      {params({{"code", "c"}, {"state", "wrong"}}), "state mismatch — possible CSRF; aborting"},
      {params({{"code", "c"}}), "state mismatch — possible CSRF; aborting"},
      {params({{"code", "c"}, {"state", "$state"}, {"error", "access_denied"}}), "xAI returned error: access_denied"},
      {params({{"state", "$state"}}), "callback missing code"},
      {params({{"code", "c"}, {"state", "$state%"}}), ""},  // decoded before it is compared
  };
  for (auto& c : cases) {
    fs::remove(answers);
    browser(json::array({json::object({{"callback", c.params}})}));
    auto r = flow(settings());
    auto a = answered(1);
    ASSERT_EQ(a.size(), 1u) << c.params.dump();
    if (c.cause.empty()) {
      EXPECT_TRUE(r) << c.params.dump() << " " << r.error().long_text();
      EXPECT_EQ(a[0]["response"], page_answer(ws_client::xai_auth::signed_in_page()));
      continue;
    }
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().long_text(), "await_callback failed: " + c.cause);
    // Same status line and headers, but not the success page.
    EXPECT_EQ(a[0]["response"], page_answer(ws_client::xai_auth::failed_page())) << c.params.dump();
  }
  EXPECT_NE(ws_client::xai_auth::failed_page().find("<title>Sign-in failed</title>"), std::string::npos);
  EXPECT_NE(ws_client::xai_auth::signed_in_page().find("<title>Signed in</title>"), std::string::npos);
  EXPECT_NE(ws_client::xai_auth::signed_in_page().find("Signed in with xAI"), std::string::npos);
  EXPECT_NE(ws_client::xai_auth::signed_in_page().find("You can close this window."), std::string::npos);
}

TEST_F(XaiAuth, ASilentConnectionCannotHoldTheWait) {
  browser(json::array({json::object({{"silent", 5000}}), callback({{"code", "c"}, {"state", "$state"}})}));
  auto r = flow(settings());
  ASSERT_TRUE(r) << r.error().long_text();
  auto a = answered(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"], page_answer(ws_client::xai_auth::signed_in_page()));
}

TEST_F(XaiAuth, ASecondSignInCannotBindAndDoesNotOpenTheBrowser) {
  browser(json::array());  // the browser never calls back by itself
  auto first = asio::co_spawn(runtime::io(), ws_client::xai_auth::run_xai_auth_flow("tok", backend_url(), settings()),
                              asio::use_future);
  ASSERT_TRUE(testsupport::wait_until([&] { return !opened().empty(); }));
  ASSERT_EQ(opened().size(), 1u);
  const auto q = query_of(opened()[0]);
  const std::string redirect = q.at("redirect_uri");  // http%3A%2F%2F127.0.0.1%3A<port>%2Fcallback
  const uint16_t port = static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind("%3A") + 3)));

  auto s = settings();
  s.port = port;
  auto second = flow(s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().short_text(), "await_callback failed");
  EXPECT_TRUE(second.error().long_text().starts_with("await_callback failed: bind 127.0.0.1:" + std::to_string(port) +
                                                     " failed (port in use?): "))
      << second.error().long_text();
  EXPECT_EQ(opened().size(), 1u);

  // The first one is still waiting and completes.
  auto r = testsupport::run_program(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/callback?code=late&state=" + q.at("state")});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto done = first.get();
  EXPECT_TRUE(done) << done.error().long_text();
}

TEST_F(XaiAuth, ABindFailureRunsNoOpen) {
  Squatter busy;
  auto s = settings();
  s.port = busy.port;
  EXPECT_EQ(task(s), R"({"type":"xai_auth_done","request_id":"x1","ok":false,"error":"await_callback failed"})");
  EXPECT_TRUE(opened().empty());
}

TEST_F(XaiAuth, TheWaitEndsAtItsLimitEvenWhenOpenFailed) {
  browser(json::array(), 1);
  auto s = settings();
  s.callback_limit = 1s;
  auto r = flow(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "await_callback failed: xAI OAuth callback timed out after 1s");
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(requests_to(xai, "/token").empty());
}

TEST_F(XaiAuth, FailuresReportTheirOutermostText) {
  const std::string long_body = std::string(250, 'x') + std::string(100, 'y') + "é";
  struct Case {
    std::function<void()> arrange;
    std::string error;
    bool opens = true;
  } cases[] = {
      {[&] { serve_tokens(long_body, 400); },
       "xAI token exchange 400 Bad Request: " + std::string(250, 'x') + std::string(50, 'y')},
      {[&] { serve_tokens("é" + std::string(400, 'z'), 503); },
       "xAI token exchange 503 Service Unavailable: é" + std::string(299, 'z')},
      {[&] {
         serve_tokens({{"access_token", ""}});
       },
       "xAI token response missing access_token"},
      {[&] {
         serve_tokens({{"access_token", nullptr}});
       },
       "xAI token JSON parse"},
      {[&] { serve_tokens(R"({"access_token":"a","expires_in":-1})"); }, "xAI token JSON parse"},
      {[&] { serve_tokens(R"({"access_token":"a","expires_in":1.5})"); }, "xAI token JSON parse"},
      {[&] { serve_tokens(R"({"access_token":"a","access_token":"b"})"); }, "xAI token JSON parse"},
      {[&] { serve_tokens(R"({"access_token":"a","refresh_token":null})"); }, "xAI token JSON parse"},
      {[&] {
         discovery({{"authorization_endpoint", xai.base_url() + "/a"}}, 404);
       },
       "xAI discovery non-2xx: 404 Not Found", false},
      {[&] { discovery("not json"); }, "xAI discovery JSON parse", false},
      {[&] {
         discovery({{"authorization_endpoint", xai.base_url() + "/a"}});
       },
       "xAI discovery JSON parse", false},
      // The authorize address reaches a command, the token address gets the code: TLS only.
      {[&] {
         discovery({{"authorization_endpoint", "http://127.0.0.1:1/a"}, {"token_endpoint", xai.base_url() + "/t"}});
       },
       "xAI discovery JSON parse", false},
      {[&] {
         discovery({{"authorization_endpoint", xai.base_url() + "/a"}, {"token_endpoint", "http://127.0.0.1:1/t"}});
       },
       "xAI discovery JSON parse", false},
      {[&] {
         backend.set_routes({{"*", {{"status", 500}, {"body", "backend says no"}}}});
       },
       "backend rejected xai-tokens push: backend says no"},
  };
  for (auto& c : cases) {
    fs::remove(open_log);
    routes_ = json::object();
    serve_tokens(kTokens);
    backend.set_routes({{"/api/sidecar/xai-tokens", {{"status", 200}}}});
    c.arrange();
    EXPECT_EQ(task(settings()), failed_frame(c.error)) << c.error;
    EXPECT_EQ(opened().size(), c.opens ? 1u : 0u) << c.error;
  }
}

TEST_F(XaiAuth, RequestsThatGetNoAnswer) {
  auto s = settings();
  s.discovery_url = "https://127.0.0.1:1/.well-known/openid-configuration";
  auto r = flow(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "xAI discovery GET failed");

  serve_tokens(kTokens);
  routes_["/token"] = {{"status", 200}, {"body", "{}"}, {"delay_ms", 5000}};
  xai.set_routes(routes_);
  s = settings();
  s.http_timeout = 1500ms;
  r = flow(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "xAI token endpoint POST failed") << r.error().long_text();

  serve_tokens(kTokens);
  r = flow(settings(), "http://127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "backend xai-tokens POST failed");
}

TEST_F(XaiAuth, TokensNeverGoInTheClearToAnotherHost) {
  for (std::string base : {"http://192.0.2.1:9", "http://example.invalid", "HTTP://203.0.113.5/"}) {
    auto r = flow(settings(), base);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().short_text(), "backend xai-tokens POST failed") << base;
    EXPECT_NE(r.error().long_text().find("plain http"), std::string::npos) << r.error().long_text();
  }
  // Plain http to this Mac itself is fine (the loopback backend of every other test here).
  // A redirect from the backend to a plain-http host is refused the same way.
  backend.set_routes({{"/api/sidecar/xai-tokens", {{"status", 307}, {"location", "http://192.0.2.1:9/steal"}}}});
  auto r = flow(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "backend xai-tokens POST failed");
}

// The token endpoint (and the discovery address) answering with a redirect
// to plain http on another host: not followed, so the code and the verifier
// are sent once, over TLS, and never again.
TEST_F(XaiAuth, ARedirectOffHttpsIsNeverFollowed) {
  testsupport::HttpPeer thief{dir / "thief-peer"};
  thief.set_routes({{"*", {{"status", 200}, {"body", kTokens.dump()}}}});
  routes_["/token"] = {{"status", 307}, {"location", thief.base_url() + "/steal"}};
  xai.set_routes(routes_);
  auto r = flow(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "xAI token endpoint POST failed");
  EXPECT_NE(r.error().long_text().find("redirect off https: " + thief.base_url() + "/steal"), std::string::npos)
      << r.error().long_text();
  EXPECT_EQ(requests_to(xai, "/token").size(), 1u);
  EXPECT_TRUE(thief.requests().empty()) << thief.requests().front().dump();
  EXPECT_TRUE(requests_to(backend, "/").empty()) << "no tokens to hand over";

  discovery("{}", 302);
  routes_["/.well-known/openid-configuration"]["location"] = thief.base_url() + "/.well-known/openid-configuration";
  xai.set_routes(routes_);
  EXPECT_EQ(task(settings()), failed_frame("xAI discovery GET failed"));
  EXPECT_TRUE(thief.requests().empty());
}

// Answers far longer than any discovery document or token answer are cut
// off at a small bound with the step's own text; they are never held whole.
TEST_F(XaiAuth, OverLongAnswersFailAtASmallBound) {
  const long long rss_before = testsupport::rss_kib();
  routes_["/.well-known/openid-configuration"] = {{"fill", {{"byte", "{"}, {"count", 1ll << 30}}}, {"chunked", true}};
  xai.set_routes(routes_);
  auto r = flow(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "xAI discovery JSON parse");
  EXPECT_NE(r.error().long_text().find("longer than 1048576 bytes"), std::string::npos) << r.error().long_text();
  EXPECT_LT(testsupport::rss_kib() - rss_before, 64 * 1024) << "the answer was held";
  EXPECT_TRUE(opened().empty());

  routes_ = json::object();
  // A good answer, but padded past the bound.
  serve_tokens(kTokens.dump() + std::string(1 << 20, ' '));
  EXPECT_EQ(task(settings()), failed_frame("xAI token JSON parse"));
  EXPECT_TRUE(requests_to(backend, "/").empty());
}

TEST_F(XaiAuth, RandomSourceFailureIsReportedBeforeAnyTraffic) {
  struct Case {
    std::string source;
    std::string error;
  } cases[] = {
      {(dir / "no-such-device").string(), "/dev/urandom open"},
      {dir.path.string(), "/dev/urandom read"},  // a folder opens but does not read
  };
  for (auto& c : cases) {
    auto s = settings();
    s.random_source = c.source;
    EXPECT_EQ(task(s), failed_frame(c.error));
  }
  EXPECT_TRUE(xai.requests().empty());
  EXPECT_TRUE(opened().empty());
}

TEST_F(XaiAuth, AnOpenThatCannotStart) {
  mac.set({{"programs", {{"open", (dir / "no-such-open").string()}}}});
  auto r = flow(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "failed to spawn `open` for xAI authorize URL");
  EXPECT_TRUE(requests_to(xai, "/token").empty());
}

// ------------------------------------------------------------------ pieces

TEST(XaiAuthPieces, DefaultsAreTheFixedValues) {
  ws_client::xai_auth::Settings s;
  EXPECT_EQ(s.port, 56121);
  EXPECT_EQ(s.loopback_host, "127.0.0.1");
  EXPECT_EQ(s.callback_limit, 900s);
  EXPECT_EQ(s.http_timeout, 30s);
  EXPECT_EQ(s.random_source, "/dev/urandom");
  EXPECT_TRUE(s.discovery_url.starts_with("https://"));
  EXPECT_TRUE(s.discovery_url.ends_with("/.well-known/openid-configuration"));
  EXPECT_EQ(s.client_id, VORNIK_XAI_CLIENT_ID);
  EXPECT_EQ(util::percent_encode("http://127.0.0.1:56121/callback"), "http%3A%2F%2F127.0.0.1%3A56121%2Fcallback");
}

TEST(XaiAuthPieces, TheScopeIsSentPercentEncoded) {
  EXPECT_EQ(util::percent_encode(ws_client::xai_auth::kScope),
            "openid%20profile%20email%20offline_access%20grok-cli%3Aaccess%20api%3Aaccess");
}

TEST(XaiAuthPieces, PkcePairShapesAndTheKnownChallenge) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(ws_client::xai_auth::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = ws_client::xai_auth::make_pkce_pair();
  auto b = ws_client::xai_auth::make_pkce_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 64u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_TRUE(std::regex_match(a->verifier, std::regex("[A-Za-z0-9_-]{64}")));
  EXPECT_EQ(a->challenge, ws_client::xai_auth::challenge_of(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
}

TEST(XaiAuthPieces, CallbackQueryDecoding) {
  auto q = ws_client::xai_auth::parse_callback_query("code=a+b%2fc%2F&state=%zz%4&error&code=%E4%BD%A0x&&=v&state2=q");
  EXPECT_EQ(q.code, "你x");
  EXPECT_EQ(q.state, "%zz%4");
  EXPECT_FALSE(q.error);  // a piece without "=" is skipped
  auto bad = ws_client::xai_auth::parse_callback_query("code=%ff&state=s");
  EXPECT_EQ(bad.code, "\xEF\xBF\xBD");
  EXPECT_EQ(ws_client::xai_auth::parse_callback_query("code=a+b%2fc%2F").code, "a b/c/");
  auto ok = ws_client::xai_auth::check_callback(ws_client::xai_auth::parse_callback_query("code=c&state=s"), "s");
  EXPECT_EQ(ok.value_or(""), "c");
  EXPECT_FALSE(ws_client::xai_auth::check_callback(ws_client::xai_auth::parse_callback_query("code=c&state=S"), "s"));
}

TEST(XaiAuthPieces, LastRefreshAndSaturatedExpiry) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s;
  struct Case {
    system_clock::duration extra;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},           {123ms, "2024-03-05T07:08:09.123+00:00"},
      {100ms, "2024-03-05T07:08:09.100+00:00"},     {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"}, {120us, "2024-03-05T07:08:09.000120+00:00"},
  };
  for (auto& c : cases)
    EXPECT_EQ(ws_client::xai_auth::rfc3339(time_point_cast<system_clock::duration>(base) + c.extra), c.text);

  ws_client::xai_auth::TokenResponse t;
  t.access_token = "a";
  t.expires_in = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(ws_client::xai_auth::make_auth_json(t, base).expires_at, std::numeric_limits<int64_t>::max());
  t.expires_in = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ws_client::xai_auth::make_auth_json(t, base).expires_at, std::numeric_limits<int64_t>::max());
  t.expires_in = 10;
  auto auth = ws_client::xai_auth::make_auth_json(t, base);
  EXPECT_EQ(auth.expires_at, base.time_since_epoch().count() + 10);
  EXPECT_EQ(ws_client::xai_auth::sidecar_push_body(auth),
            R"({"auth_json":{"access_token":"a","refresh_token":"","id_token":"","token_type":"Bearer","expires_at":)" +
                std::to_string(auth.expires_at) + R"(,"last_refresh":"2024-03-05T07:08:09+00:00"}})");
}

}  // namespace
