// `vornik-agent enroll` against a loopback backend, over HTTP and HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enroll.h"
#include "support/http_peer.h"
#include "support/support.h"

using nlohmann::json;
using testsupport::HttpPeer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

const char* kOk = R"({"device_id":"dev-1","device_token":"tok-1","expires_at":"2027-01-01T00:00:00Z",)"
                  R"("display_name":"Studio","hostname":"ignored","extra":{"x":1}})";

std::string summary(const std::string& id, const std::string& name, const std::string& expires) {
  return "✅ Enrolled successfully\n"
         "   device_id   : " +
         id +
         "\n"
         "   display_name: " +
         name +
         "\n"
         "   expires_at  : " +
         expires +
         "\n"
         "   token stored at ~/Library/Application Support/ai.vornik.agent/state.json (mode 0600)\n"
         "\n"
         "Next: install daemon with `vornik-agent --install-daemon` (auto-start on login)\n"
         "      or run foreground with `vornik-agent connect`\n";
}

std::string header_of(const json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "<none>";
}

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

class Enroll : public ::testing::Test {
 protected:
  fs::path state() const { return dir / "state" / "state.json"; }

  testsupport::RunResult enroll(const std::string& backend, std::vector<std::string> args,
                                std::map<std::string, std::optional<std::string>> env = {}) {
    std::map<std::string, std::optional<std::string>> e{{"VORNIK_BACKEND_URL", backend},
                                                        {"VORNIK_AGENT_TOKEN_FILE", state().string()},
                                                        {"VORNIK_SESSION_TOKEN", std::nullopt},
                                                        {"VORNIK_LOG", std::nullopt},
                                                        {"NO_COLOR", "1"},
                                                        {"SSL_CERT_FILE", std::nullopt},
                                                        {"SSL_CERT_DIR", std::nullopt}};
    for (auto& [k, v] : env) e[k] = v;
    args.insert(args.begin(), "enroll");
    return testsupport::run_agent(args, e);
  }

  TempDir dir;
};

}  // namespace

TEST_F(Enroll, PairsOverHttpAndHttpsAndStoresTheCredentials) {
  auto ca = testsupport::make_test_ca(dir.path);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TempDir peer_dir;
    HttpPeer peer(peer_dir.path, tls ? std::optional(ca) : std::nullopt);
    peer.set_routes({{"/api/sidecar/enroll", {{"body", kOk}}}});
    fs::remove_all(dir / "state");
    auto r = enroll(peer.base_url(), {"sess-123"},
                    {{"SSL_CERT_FILE", tls ? std::optional(ca.ca_cert.string()) : std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string url = peer.base_url() + "/api/sidecar/enroll";
    const std::string host = enroll::detect_hostname();
    EXPECT_NE(r.out.find("INFO POST /api/sidecar/enroll url=" + url + " hostname=" + host + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with(summary("dev-1", "Studio", "2027-01-01T00:00:00Z"))) << r.out;
    EXPECT_EQ(r.err, "");

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/api/sidecar/enroll");
    EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer sess-123");
    EXPECT_EQ(reqs[0]["body"], R"({"display_name":"Mac","platform":"macos","hostname":")" + host + R"("})");

    EXPECT_EQ(testsupport::read_file(state()), R"({"device_id":"dev-1","device_token":"tok-1"})");
    struct stat st;
    ASSERT_EQ(stat(state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Enroll, ArgumentsAndTheTokenVariableReachTheRequest) {
  HttpPeer peer(dir.path);
  peer.set_routes({{"/api/sidecar/enroll", {{"body", kOk}}}});
  auto r = enroll(peer.base_url(), {"--display-name", "Büro \"Mac\"", "--platform", "darwin", "--hostname", ""},
                  {{"VORNIK_SESSION_TOKEN", "from-env"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto req = peer.requests().back();
  EXPECT_EQ(header_of(req, "Authorization"), "Bearer from-env");
  EXPECT_EQ(req["body"], R"({"display_name":"Büro \"Mac\"","platform":"darwin","hostname":""})");

  // The address is plain concatenation: a trailing slash stays.
  r = enroll(peer.base_url() + "/", {"t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("url=" + peer.base_url() + "//api/sidecar/enroll "), std::string::npos) << r.out;
}

TEST_F(Enroll, TheRequestEventCarriesTheEnrollTarget) {
  HttpPeer peer(dir.path);
  peer.set_routes({{"/api/sidecar/enroll", {{"body", kOk}}}});
  const std::string line = "INFO POST /api/sidecar/enroll url=" + peer.base_url() + "/api/sidecar/enroll hostname=h\n";
  struct Case {
    std::string filter;
    bool shown;
  } cases[] = {
      {"warn,vornik_agent::enroll=info", true},
      {"warn,vornik_agent::enroll", true},
      {"vornik_agent=warn,vornik_agent::enroll=info", true},
      {"vornik_agent=info,vornik_agent::enroll=warn", false},
      {"warn,vornik_agent::enrollment=info", false},
      {"warn,vornik_agent::updater=info", false},
  };
  for (const auto& c : cases) {
    auto r = enroll(peer.base_url(), {"sess", "--hostname", "h"}, {{"VORNIK_LOG", c.filter}});
    ASSERT_EQ(r.exit_code, 0) << c.filter << ": " << r.err;
    EXPECT_EQ(r.out.find(line) != std::string::npos, c.shown) << c.filter << ": " << r.out;
  }
}

TEST_F(Enroll, EveryOutcomeOfTheReply) {
  HttpPeer peer(dir.path);
  struct Case {
    const char* name;
    json route;
    std::string err;  // expected standard error; empty: success
  };
  std::vector<Case> cases{
      {"extra member accepted", {{"body", kOk}}, ""},
      {"positional reply accepted", {{"body", R"(["d","t","e","n",null])"}}, ""},
      {"missing device_token",
       {{"body", R"({"device_id":"d","expires_at":"e","display_name":"n"})"}},
       "vornik-agent: Enroll response not valid JSON: missing field `device_token`\n"},
      {"duplicate member",
       {{"body", R"({"device_id":"d","device_id":"d","device_token":"t","expires_at":"e","display_name":"n"})"}},
       "vornik-agent: Enroll response not valid JSON: duplicate field `device_id`\n"},
      {"refusal with detail",
       {{"status", 401}, {"body", R"({"detail":{"code":"token_expired","message":"Session token expired"}})"}},
       "vornik-agent: Enroll rejected (401 Unauthorized): token_expired — Session token expired\n"},
      {"refusal with empty detail",
       {{"status", 403}, {"body", R"({"detail":{}})"}},
       "vornik-agent: Enroll rejected (403 Forbidden):  — \n"},
      {"refusal as a page",
       {{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}},
       "vornik-agent: Enroll rejected (502 Bad Gateway): <html><body>Bad gateway</body></html>\n"},
      {"refusal without detail",
       {{"status", 500}, {"body", R"({"error":"x"})"}},
       "vornik-agent: Enroll rejected (500 Internal Server Error): {\"error\":\"x\"}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "state");
    peer.set_routes({{"/api/sidecar/enroll", c.route}});
    auto r = enroll(peer.base_url(), {"t"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(fs::exists(state()), c.err.empty()) << "credentials are stored only on success";
  }
  // The parsed positional reply really is what was stored.
  peer.set_routes({{"/api/sidecar/enroll", {{"body", R"(["d","t","e","n",null])"}}}});
  ASSERT_EQ(enroll(peer.base_url(), {"t"}).exit_code, 0);
  EXPECT_EQ(testsupport::read_file(state()), R"({"device_id":"d","device_token":"t"})");

  // Success from the backend, but the state file cannot be written.
  peer.set_routes({{"/api/sidecar/enroll", {{"body", kOk}}}});
  testsupport::write_file(dir / "blocker", "a file where a folder should be");
  auto r = enroll(peer.base_url(), {"t"}, {{"VORNIK_AGENT_TOKEN_FILE", (dir / "blocker" / "state.json").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vornik-agent: State store write failed — token NOT persisted: ")) << r.err;
  EXPECT_EQ(r.out.find("Enrolled"), std::string::npos);
}

TEST_F(Enroll, NetworkFailuresCarryTheClientChainAndTheRightHint) {
  // Refused: no hint, the client's chain with the system's text.
  std::string backend = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = enroll(backend, {"t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vornik-agent: Enroll request failed (network): error sending request for url (" +
                                backend + "/api/sidecar/enroll): "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(util::os_error_text(ECONNREFUSED) + "\n")) << r.err;

  // A name the resolver refuses outright (a label over 63 bytes): no query leaves the machine.
  std::string bad = "http://" + std::string(70, 'a') + ".invalid";
  r = enroll(bad, {"t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vornik-agent: Enroll request failed: error sending request for url (" + bad +
                                "/api/sidecar/enroll): dns error"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n\n" + *enroll::network_hint("dns error") + "\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" failed.  Check your network, then re-run enroll.\n"));
}

TEST(EnrollHints, ChosenFromTheErrorText) {
  auto outbound = enroll::network_hint("os error 49");
  auto dns = enroll::network_hint("dns error");
  ASSERT_TRUE(outbound);
  ASSERT_TRUE(dns);
  EXPECT_TRUE(
      outbound->starts_with("Looks like your Mac can't open an outbound connection to Vornik.  This usually "
                            "means a VPN / Tailscale exit-node / proxy is hijacking the default route but "
                            "isn't itself working.  Try `sudo tailscale down`, disable the VPN, or run `curl "
                            "https://"));
  EXPECT_TRUE(outbound->ends_with("/health` to confirm basic connectivity, then re-run enroll."));
  EXPECT_TRUE(dns->starts_with("DNS lookup for "));
  EXPECT_TRUE(dns->ends_with(" failed.  Check your network, then re-run enroll."));

  struct Case {
    std::string text;
    std::optional<std::string> hint;
  };
  for (const auto& [text, hint] : std::vector<Case>{
           {"error sending request: Failed to connect: " + util::os_error_text(EADDRNOTAVAIL), outbound},
           {"connect error: Can't assign requested address (os error 49)", outbound},
           {"tcp connect error: Can't assign requested address", outbound},
           {"error sending request for url (https://x.invalid/): dns error: Could not resolve host: x.invalid", dns},
           {"dns error: failed to lookup address information: nodename nor servname provided", dns},
           {"failed to lookup address information", dns},
           {"dns error: Cannot assign requested address", outbound},
           {"Couldn't connect to server: " + util::os_error_text(ECONNREFUSED), std::nullopt},
           {"Couldn't connect to server: " + util::os_error_text(EHOSTUNREACH), std::nullopt},
           {"Couldn't connect to server: " + util::os_error_text(ENETUNREACH), std::nullopt},
           {"operation timed out", std::nullopt},
       })
    EXPECT_EQ(enroll::network_hint(text), hint) << text;
}
