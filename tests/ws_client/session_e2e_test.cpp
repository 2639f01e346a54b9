// `vornik-agent connect` against the python loopback backend, over ws and wss.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <regex>

#include "build_config.h"
#include "support/backend_peer.h"
#include "support/support.h"
#include "util/json.h"
#include "ws_client/session.h"

using json = nlohmann::json;
using testsupport::BackgroundProgram;
using testsupport::PyBackend;
using testsupport::TempDir;

namespace {

// A home with enrolled credentials and a simulated Mac whose permissions are known.
struct AgentHome {
  TempDir dir;
  explicit AgentHome(std::string token = "tok-e2e") {
    json state = {{"device_id", "dev-e2e"}, {"device_token", token}};
    testsupport::write_file(dir / "state.json", state.dump());
    testsupport::write_file(dir / "mac.json", R"({"permissions":{"accessibility":true,"screen_recording":false}})");
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& backend_url) const {
    return {{"HOME", dir.path.string()},
            {"VORNIK_AGENT_TOKEN_FILE", (dir / "state.json").string()},
            {"VORNIK_SIM_MAC", (dir / "mac.json").string()},
            {"VORNIK_BACKEND_URL", backend_url},
            {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
            {"VORNIK_LOG", std::nullopt},
            {"CODEX_HOME", std::nullopt},
            {"NO_COLOR", "1"}};
  }
};

const std::string kRegister =
    R"({"type":"register","device_id":"dev-e2e","version":")" VORNIK_VERSION
    R"(","capabilities":["fs","shell","git","package_manager","cloud_upload","mac_native","computer_use","browser","remote"],"platform":{"os":"macos","arch":"x86_64","version":""},"tcc":{"accessibility":true,"screen_recording":false,"automation":{}}})";

std::optional<json> event_where(const PyBackend& b, const std::function<bool(const json&)>& pred) {
  for (auto& e : b.events())
    if (pred(e)) return e;
  return std::nullopt;
}

std::optional<json> text_event(const PyBackend& b, int conn, const std::string& prefix) {
  return event_where(b, [&](const json& e) {
    return e["event"] == "text" && e["conn"] == conn && e["data"].get<std::string>().starts_with(prefix);
  });
}

TEST(SessionE2e, PlainWsMainRoad) {
  AgentHome home;
  PyBackend backend;
  BackgroundProgram agent({testsupport::agent_bin(), "connect"},
                          home.env("http://127.0.0.1:" + std::to_string(backend.port())));
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); })) << agent.output();
  auto reg = text_event(backend, 0, "").value();
  // Sent during the settle: answered only after it.
  backend.send_text(R"({"type":"ping","ts":5})");
  backend.command({{"cmd", "ping"}, {"data", "ws-ping"}});
  backend.send_text("{not json");
  backend.send_text(R"({"type":"mystery","deep":{"a":[1]}})");
  backend.command({{"cmd", "binary"}, {"b64", "AAEC"}});
  backend.send_text(
      R"({"type":"tool_call","request_id":"e1","thread_id":"th","tool":"echo","args":{"b":[1,"二"],"a":null}})");
  backend.send_text(R"({"type":"tool_call","request_id":"e2","thread_id":"th","tool":"Echo ","args":{}})");
  ASSERT_TRUE(backend.wait_until(
      [&] { return text_event(backend, 0, R"({"type":"tool_result","request_id":"e2")").has_value(); }));
  ASSERT_TRUE(backend.wait_event([](const json& e) { return e["event"] == "pong"; }));

  auto connected = event_where(backend, [](const json& e) { return e["event"] == "connected"; }).value();
  EXPECT_EQ(connected["path"], "/ws/agent-sidecar");
  std::set<std::string> names;
  for (auto& h : connected["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    names.insert(n);
    if (n == "authorization") EXPECT_EQ(h[1], "Bearer tok-e2e");
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                          "authorization"}));

  auto texts = backend.texts(0);
  EXPECT_EQ(texts[0], kRegister);
  ASSERT_TRUE(text_event(backend, 0, R"({"ts":)").has_value());
  auto pong = text_event(backend, 0, R"({"ts":)").value();
  EXPECT_EQ(pong["data"], R"({"ts":5,"type":"pong"})");
  EXPECT_GE(pong["t"].get<double>() - reg["t"].get<double>(), 1.95);
  ASSERT_TRUE(backend.wait_until(
      [&] { return text_event(backend, 0, R"({"type":"tool_result","request_id":"e1")").has_value(); }));
  EXPECT_EQ(text_event(backend, 0, R"({"type":"tool_result","request_id":"e1")").value()["data"],
            R"({"type":"tool_result","request_id":"e1","ok":true,"result":{"echo":{"a":null,"b":[1,"二"]}}})");
  EXPECT_EQ(
      text_event(backend, 0, R"({"type":"tool_result","request_id":"e2")").value()["data"],
      R"({"type":"tool_result","request_id":"e2","ok":false,"error":"Unknown tool \"Echo \" — sidecar implements: read_file/write_file/edit_file/list_dir/glob/grep/shell_exec/bash_persistent/bash_tail/bash_kill/bash_list/git_*/web_fetch/codex_detect/codex_list_sessions/codex_read_history/codex_read_generated_images/codex_resume/mac:*"})");

  // A slow call still running when the backend closes: teardown waits for it.
  backend.send_text(
      R"({"type":"tool_call","request_id":"slow","thread_id":"th","tool":"shell_exec","permission_mode":"yolo","args":{"cmd":"sleep 1.5; echo done"}})");
  ASSERT_TRUE(agent.wait_output("tool_call received request_id=slow"));
  backend.command({{"cmd", "close"}, {"code", 1000}, {"reason", "bye"}});
  ASSERT_TRUE(agent.wait_output("INFO Backend closed WS reason=Some(CloseFrame { code: Normal, reason: \"bye\" })"))
      << agent.output();
  ASSERT_TRUE(backend.wait_event([](const json& e) { return e["event"] == "connected" && e["conn"] == 1; }))
      << agent.output();
  ASSERT_TRUE(backend.wait_event([](const json& e) { return e["event"] == "closed" && e["conn"] == 0; }));
  auto closed = event_where(backend, [](const json& e) { return e["event"] == "closed" && e["conn"] == 0; }).value();
  auto again = event_where(backend, [](const json& e) { return e["event"] == "connected" && e["conn"] == 1; }).value();
  // The backend saw the connection end when the agent dropped it, after the slow call.
  // The session ended only after the slow call (about 1.5 s), then one 1 s back-off.
  EXPECT_GE(again["t"].get<double>() - closed["t"].get<double>(), 1.8);
  ASSERT_TRUE(backend.wait_until([&] { return backend.texts(1).size() >= 1; }));
  EXPECT_EQ(backend.texts(1)[0], kRegister);

  std::string out = agent.output();
  auto pos = [&](const std::string& s) { return out.find(s); };
  EXPECT_NE(pos(" WARN frame handler error error=Bad JSON from backend\n"), std::string::npos) << out;
  EXPECT_NE(pos(R"( WARN Unknown inbound frame type — ignoring payload={"type":"mystery","deep":{"a":[1]}})"),
            std::string::npos);
  EXPECT_NE(pos(" INFO tool_call received request_id=e1 thread_id=th tool=echo"), std::string::npos);
  EXPECT_NE(pos(" INFO WS session ended cleanly"), std::string::npos);
  EXPECT_NE(pos(" INFO Reconnecting delay=1s"), std::string::npos);
  // Teardown waited for the slow call (the gap above). Its answer met a
  // closed connection: the write either failed, which is a warning before the
  // session ended, or was cancelled by the teardown, which is only debug.
  if (auto failed = pos(" WARN WS write failed"); failed != std::string::npos) {
    EXPECT_LT(pos("Backend closed WS"), failed);
    EXPECT_LT(failed, pos("WS session ended cleanly"));
  }
  EXPECT_EQ(out.find("WARN WS write failed error=Operation canceled"), std::string::npos) << out;
  EXPECT_EQ(out.find(" WARN WS session error"), std::string::npos);
}

// The agent closes on a frame that breaks the protocol (here a text frame that
// is not UTF-8) and the backend then neither answers nor drops the connection:
// the agent drops it after its close wait, logs the fault and registers anew.
TEST(SessionE2e, ABackendSilentAfterTheAgentsCloseIsDroppedAndTheAgentReconnects) {
  const double close_wait =
      std::chrono::duration<double>(ws_client::default_session_options().timings.close_wait).count();
  TempDir certs;
  auto ca = testsupport::make_test_ca(certs.path);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    PyBackend backend(tls ? &ca : nullptr);
    AgentHome home;
    auto env = home.env((tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(backend.port()));
    if (tls) {
      env["SSL_CERT_FILE"] = ca.ca_cert.string();
      env["SSL_CERT_DIR"] = std::nullopt;
    }
    BackgroundProgram agent({testsupport::agent_bin(), "connect"}, env);
    ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); })) << agent.output();
    backend.send_text(R"({"type":"ping","ts":1})");  // answered once the read loop runs
    ASSERT_TRUE(backend.wait_until([&] { return backend.texts(0).size() >= 2; })) << agent.output();
    backend.command({{"cmd", "raw"}, {"b64", "gQLDKA=="}});  // text frame 0xC3 0x28, then silence

    ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(1).empty(); })) << agent.output();
    EXPECT_EQ(backend.texts(1)[0], kRegister);
    auto raw = event_where(backend, [](const json& e) { return e["event"] == "raw"; }).value();
    auto again = text_event(backend, 1, "").value();
    // Taken before the frame went out, so the agent cannot have begun sooner:
    // its close wait, then the first back-off, then the dial and the register.
    double took = again["t"].get<double>() - raw["t"].get<double>();
    EXPECT_GE(took, close_wait + 1.0);
    // Nothing but the close wait ends the silence: without it the register above never comes.

    std::string out = agent.output();
    auto fault = out.find(" WARN WS read error error=The WebSocket frame payload was not valid utf8\n");
    ASSERT_NE(fault, std::string::npos) << out;
    EXPECT_LT(fault, out.find(" INFO WS session ended cleanly\n"));
    EXPECT_LT(out.find(" INFO WS session ended cleanly\n"), out.find(" INFO Reconnecting delay=1s\n"));
  }
}

// Counts TCP connections on a loopback port without ever answering.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accepted() {
    int n = 0;
    while (int c = ::accept(fd, nullptr, nullptr)) {
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }
};

TEST(SessionE2e, FailuresBeforeRegisteringAreRetried) {
  struct Case {
    std::string token, url, error;
  };
  Listener listener;
  std::string port = std::to_string(listener.port);
  std::vector<Case> cases = {
      {"tok\nline", "http://127.0.0.1:" + port, "Bearer header build failed"},
      {"tok", "not a url", "Bad WS URL"},
      {"tok", "ftp://127.0.0.1:" + port, "WS handshake failed"},
  };
  for (auto& c : cases) {
    AgentHome home(c.token);
    BackgroundProgram agent({testsupport::agent_bin(), "connect"}, home.env(c.url));
    ASSERT_TRUE(agent.wait_output(" INFO Reconnecting delay=1s")) << agent.output();
    EXPECT_NE(agent.output().find(" WARN WS session error error=" + c.error + "\n"), std::string::npos)
        << agent.output();
  }
  EXPECT_EQ(listener.accepted(), 0);  // none of them opened a connection
}

TEST(SessionE2e, WssWithTheTestRootInSslCertFile) {
  TempDir certs;
  auto ca = testsupport::make_test_ca(certs.path);
  PyBackend backend(&ca);
  AgentHome home;
  auto env = home.env("https://localhost:" + std::to_string(backend.port()));
  env["SSL_CERT_FILE"] = ca.ca_cert.string();
  env["SSL_CERT_DIR"] = std::nullopt;
  BackgroundProgram agent({testsupport::agent_bin(), "connect"}, env);
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); })) << agent.output();
  EXPECT_EQ(backend.texts(0)[0], kRegister);
  backend.send_text(
      R"({"type":"tool_call","request_id":"s1","thread_id":"th","tool":"echo","args":[1,{"z":0,"y":1}]})");
  ASSERT_TRUE(backend.wait_until([&] { return backend.texts(0).size() >= 2; }));
  EXPECT_EQ(backend.texts(0)[1],
            R"({"type":"tool_result","request_id":"s1","ok":true,"result":{"echo":[1,{"y":1,"z":0}]}})");
  agent.stop();

  // Without the test root the handshake fails and the agent retries.
  auto env2 = home.env("https://localhost:" + std::to_string(backend.port()));
  env2["SSL_CERT_FILE"] = (certs / "missing.pem").string();
  BackgroundProgram untrusting({testsupport::agent_bin(), "connect"}, env2);
  ASSERT_TRUE(untrusting.wait_output(" WARN WS session error error=WS handshake failed\n")) << untrusting.output();
}

// Frames of 16 MiB that hold millions of top-level members or elements are
// refused at the bound on values like any other frame that is not valid,
// and the session reads on. Uncounted, the members were all kept: the first
// frame was answered with a pong at a peak 323 MiB higher (64 MiB: 1.29 GB),
// the second took 175 MiB.
TEST(SessionE2e, FramesOfMillionsOfTopLevelValuesAreRefusedWithinABoundedPeak) {
  AgentHome home;
  PyBackend backend;
  auto env = home.env("http://127.0.0.1:" + std::to_string(backend.port()));
  // Freed memory goes back at once, so the peak shows what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  BackgroundProgram agent({testsupport::agent_bin(), "connect"}, env);
  auto pong = [&](int ts) {
    return backend.wait_until([&] {
      auto texts = backend.texts(0);
      return std::find(texts.begin(), texts.end(), R"({"ts":)" + std::to_string(ts) + R"(,"type":"pong"})") !=
             texts.end();
    });
  };
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); })) << agent.output();
  backend.send_text(R"({"type":"ping","ts":1})");
  ASSERT_TRUE(pong(1)) << agent.output();  // settled and reading

  testsupport::reset_peak(agent.pid());
  const long long peak_before = testsupport::peak_kib(agent.pid());
  const size_t size = size_t{16} << 20;
  backend.command({{"cmd", "send_repeated"},
                   {"head", R"({"type":"ping","ts":2)"},
                   {"unit", R"(,"":0)"},
                   {"count", size / 5},
                   {"tail", "}"}});
  backend.command(
      {{"cmd", "send_repeated"}, {"head", R"(["ping",2)"}, {"unit", ",0"}, {"count", size / 2}, {"tail", "]"}});
  backend.send_text(R"({"type":"ping","ts":3})");
  ASSERT_TRUE(pong(3)) << agent.output();
  const long long peak = testsupport::peak_kib(agent.pid()) - peak_before;
  std::cout << "two frames of 16 MiB: peak +" << (peak >> 10) << " MiB\n";

  for (const auto& text : backend.texts(0)) EXPECT_EQ(text.find(R"({"ts":2,)"), std::string::npos);
  std::string out = agent.output();
  size_t refused = 0;
  for (size_t at = out.find(" WARN frame handler error error=Bad JSON from backend\n"); at != std::string::npos;
       at = out.find(" WARN frame handler error error=Bad JSON from backend\n", at + 1))
    ++refused;
  EXPECT_EQ(refused, 2u) << out;
  // The message being read (its buffer up to twice its size while it grows,
  // and the old one while it moves) and the members up to the bound (48
  // bytes each, half as many again while their list moves); beside them what
  // a sanitizer's allocator caches and its shadow.
  const long long limit_kib =
      (static_cast<long long>(size) * 3 + static_cast<long long>(util::kMaxJsonValues) * 72) / 1024 +
      (testsupport::kAddressSanitizer ? 64 << 10 : 32 << 10);
  if (!testsupport::kThreadSanitizer) EXPECT_LT(peak, limit_kib) << "peak grew by " << peak << " KiB";
}

}  // namespace
