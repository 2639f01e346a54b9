// One backend session in process against a loopback peer, with shortened
// timings and fake Codex state.
#include "ws_client/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "build_config.h"
#include "platform/sim/sim_world.h"
#include "support/log_capture.h"
#include "support/queue_watch.h"
#include "support/support.h"
#include "support/ws_peer.h"
#include "util/log.h"
#include "util/runtime.h"
#include "ws_client/xai_auth/xai_auth.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::WsPeer;
using json = nlohmann::json;

namespace {

testsupport::LogCapture& logs() {
  static const auto l = testsupport::capture_logs("vornik_agent=debug");
  return *l;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { logs().clear(); }
};

struct FakeWorld {
  std::atomic<bool> ax{false}, sr{true};
  std::atomic<int> ax_checks{0}, codex_checks{0};  // how often the session looked: one per firing
  std::mutex mu;
  codex_service::CodexStatus codex;
  std::vector<std::vector<std::string>> rollout_answers;  // one per poll, then none
  int polls = 0;
};

ws_client::SessionOptions fast_options(const WsPeer& peer, std::shared_ptr<FakeWorld> w) {
  auto o = ws_client::default_session_options();
  o.timings.settle = 150ms;
  o.timings.heartbeat = 200ms;
  o.timings.tcc_update = 50ms;
  o.timings.codex_update = 50ms;
  o.timings.codex_rollout = 50ms;
  std::string url = peer.url();
  o.seams.ws_url = [url] { return url; };
  o.seams.accessibility = [w] {
    ++w->ax_checks;
    return w->ax.load();
  };
  o.seams.screen_recording = [w] { return w->sr.load(); };
  o.seams.codex_detect = [w] {
    ++w->codex_checks;
    std::lock_guard lock(w->mu);
    return w->codex;
  };
  o.seams.poll_rollouts = [w](codex_service::RolloutBaseline&) {
    std::lock_guard lock(w->mu);
    size_t i = static_cast<size_t>(w->polls++);
    return i < w->rollout_answers.size() ? w->rollout_answers[i] : std::vector<std::string>{};
  };
  return o;
}

std::future<util::Result<void>> start(ws_client::SessionOptions o, std::string token = "tok-1",
                                      std::string id = "dev-1") {
  logs();
  return asio::co_spawn(runtime::io(), ws_client::run_one_session_with(std::move(o), token, id), asio::use_future);
}

bool finishes(std::future<util::Result<void>>& f, std::chrono::milliseconds within = testsupport::kWaitLimit) {
  return f.wait_for(within) == std::future_status::ready;
}

// Waits until a periodic check has run `more` times beyond now: enough
// firings for a change the session should not report to have shown up.
bool more_checks(const std::atomic<int>& checks, int more = 3) {
  int target = checks.load() + more;
  return testsupport::wait_until([&] { return checks.load() >= target; });
}

// The JSON ping the fence sends; its pong is left out of every count.
constexpr int64_t kFenceTs = 987654321;

// A ping read after everything sent so far, answered in order behind every
// answer already queued: once its pong is in, a second answer to any earlier
// call would have shown.
bool fence(WsPeer& peer) {
  peer.send_text(R"({"type":"ping","ts":)" + std::to_string(kFenceTs) + "}");
  return peer.wait_until([&] {
    for (auto& m : peer.connection(0).messages)
      if (m.data.find(std::to_string(kFenceTs)) != std::string::npos && m.data.find("pong") != std::string::npos)
        return true;
    return false;
  });
}

std::vector<json> texts_of_type(const testsupport::PeerConnection& c, std::string_view type) {
  std::vector<json> out;
  for (auto& m : c.messages) {
    if (!m.text) continue;
    auto j = json::parse(m.data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

size_t count_type(const testsupport::PeerConnection& c, std::string_view type) {
  std::string tag = "{\"type\":\"" + std::string(type) + "\"";
  size_t n = 0;
  for (auto& m : c.messages) n += m.data.starts_with(tag);
  return n;
}

// Replaces the file in one step, so a reader never sees it half written.
void replace_file(const std::filesystem::path& p, std::string_view content) {
  auto tmp = p.string() + ".tmp";
  testsupport::write_file(tmp, content);
  std::filesystem::rename(tmp, p);
}

std::string tool_call(std::string id, std::string tool, json args, std::string extra = "") {
  return R"({"type":"tool_call","request_id":")" + id + R"(","thread_id":"th","tool":")" + tool + R"(","args":)" +
         args.dump() + extra + "}";
}

const char* kRegisterNoCodex =
    R"({"type":"register","device_id":"dev-1","version":")" VORNIK_VERSION
    R"(","capabilities":["fs","shell","git","package_manager","cloud_upload","mac_native","computer_use","browser","remote"],"platform":{"os":"macos","arch":"x86_64","version":""},"tcc":{"accessibility":false,"screen_recording":true,"automation":{}}})";

TEST_F(Session, RegistersFirstWithOnlyTheAuthorizationHeaderAndSettlesBeforeAnythingElse) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  // Before the session: the peer's receipt of the register frame, which a busy machine delays, is no start.
  const auto began = std::chrono::steady_clock::now();
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  // Sent during the settle: read only afterwards.
  peer.send_text(R"({"type":"ping","ts":5})");
  ASSERT_TRUE(peer.wait_until([&] { return !texts_of_type(peer.connection(0), "pong").empty(); }));
  peer.close(1000, "bye");
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_TRUE(session.get().has_value());

  auto c = peer.connection(0);
  EXPECT_EQ(c.target, "/ws/agent-sidecar");
  std::set<std::string> names;
  std::string auth;
  for (auto& [k, v] : c.headers) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(lower);
    if (lower == "authorization") auth = v;
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                          "authorization"}));
  EXPECT_EQ(auth, "Bearer tok-1");
  ASSERT_FALSE(c.messages.empty());
  EXPECT_EQ(c.messages[0].data, kRegisterNoCodex);
  for (size_t i = 1; i < c.messages.size(); ++i) EXPECT_GE(c.messages[i].at - began, o.timings.settle) << i;
  auto pong = std::find_if(c.messages.begin(), c.messages.end(),
                           [](auto& m) { return m.data.find("pong") != std::string::npos; });
  EXPECT_EQ(pong->data, R"({"ts":5,"type":"pong"})");
  EXPECT_EQ(logs().matching("Backend closed WS reason=Some(CloseFrame { code: Normal, reason: \"bye\" })").size(), 1u);
}

TEST_F(Session, RegisterCarriesCodexOnlyWhenInstalledOrWithSessions) {
  for (auto [installed, sessions, present] : {std::tuple{false, 0, false}, {false, 2, true}, {true, 0, true}}) {
    WsPeer peer;
    auto w = std::make_shared<FakeWorld>();
    w->codex = {installed, std::nullopt, "/h/.codex", static_cast<uint64_t>(sessions), false};
    auto session = start(fast_options(peer, w));
    ASSERT_TRUE(peer.wait_messages(0, 1));
    peer.close(1000, "");
    ASSERT_TRUE(finishes(session)) << logs().text();
    auto reg = json::parse(peer.connection(0).messages[0].data);
    EXPECT_EQ(reg.contains("codex"), present) << reg.dump();
    if (present) {
      EXPECT_EQ(peer.connection(0).messages[0].data.substr(std::strlen(kRegisterNoCodex) - 1),
                R"(,"codex":{"installed":)" + std::string(installed ? "true" : "false") +
                    R"(,"codex_home":"/h/.codex","session_count":)" + std::to_string(sessions) +
                    R"(,"logged_in":false}})");
    }
  }
}

TEST_F(Session, HeartbeatEveryPeriodWithUnixSecondsAndNotAtOnce) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  const auto began = std::chrono::steady_clock::now();  // not the register's receipt, which load delays
  const int64_t began_unix = ws_client::unix_seconds_now();
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "ping").size() >= 4; }));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  const int64_t ended_unix = ws_client::unix_seconds_now();
  auto c = peer.connection(0);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& m : c.messages) {
    auto j = json::parse(m.data);
    if (j["type"] != "ping") continue;
    EXPECT_EQ(m.data, R"({"type":"ping","ts":)" + std::to_string(j["ts"].get<int64_t>()) + "}");
    // The Unix seconds of its sending: within the session, however long a busy machine took over it.
    EXPECT_GE(j["ts"].get<int64_t>(), began_unix);
    EXPECT_LE(j["ts"].get<int64_t>(), ended_unix);
    at.push_back(m.at);
  }
  // Tasks start after the settle; the n-th ping is due n periods later, never sooner. (How closely
  // the pings keep to their deadlines on a busy machine is no test's business.)
  for (size_t i = 0; i < at.size(); ++i)
    EXPECT_GE(at[i] - began, o.timings.settle + o.timings.heartbeat * static_cast<int>(i + 1)) << i;
}

TEST_F(Session, PermissionFlipGivesExactlyOneUpdatePerChange) {
  // The real checks, reading the simulated Mac's file on every call.
  testsupport::TempDir dir;
  auto world = dir / "mac.json";
  testsupport::write_file(world, R"({"permissions":{"accessibility":false,"screen_recording":false}})");
  setenv("VORNIK_SIM_MAC", world.c_str(), 1);
  platform::sim::reload();
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  auto defaults = ws_client::default_session_options();
  o.seams.accessibility = [w, real = defaults.seams.accessibility] {
    ++w->ax_checks;
    return real();
  };
  o.seams.screen_recording = defaults.seams.screen_recording;
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  EXPECT_NE(peer.connection(0).messages[0].data.find(
                R"("tcc":{"accessibility":false,"screen_recording":false,"automation":{}})"),
            std::string::npos);
  ASSERT_TRUE(more_checks(w->ax_checks, 4));  // the register frame's check, then unchanged firings
  EXPECT_TRUE(texts_of_type(peer.connection(0), "tcc_update").empty());
  // One permission at a time: the two checks read the file separately.
  replace_file(world, R"({"permissions":{"accessibility":true,"screen_recording":false}})");
  ASSERT_TRUE(peer.wait_until([&] { return !texts_of_type(peer.connection(0), "tcc_update").empty(); }));
  ASSERT_TRUE(more_checks(w->ax_checks));
  auto updates = texts_of_type(peer.connection(0), "tcc_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].dump(),
            R"({"tcc":{"accessibility":true,"automation":{},"screen_recording":false},"type":"tcc_update"})");
  EXPECT_EQ(logs().matching("tcc_update sent accessibility=true screen_recording=false").size(), 1u);
  replace_file(world, R"({"permissions":{"accessibility":true,"screen_recording":true}})");
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "tcc_update").size() >= 2; }));
  ASSERT_TRUE(more_checks(w->ax_checks));
  EXPECT_EQ(texts_of_type(peer.connection(0), "tcc_update").size(), 2u);
  EXPECT_EQ(logs().matching("tcc_update sent accessibility=true screen_recording=true").size(), 1u);
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
}

TEST_F(Session, CodexUpdateOnlyWhenInstalledSessionsOrLoginChange) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  w->codex = {true, "1.0", "/h/.codex", 1, false};
  auto session = start(fast_options(peer, w));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  ASSERT_TRUE(more_checks(w->codex_checks, 2));  // the register frame's detection, then the sender's own
  {
    std::lock_guard lock(w->mu);
    w->codex.version = "2.0";
    w->codex.codex_home = "/elsewhere";
  }
  ASSERT_TRUE(more_checks(w->codex_checks));
  EXPECT_TRUE(texts_of_type(peer.connection(0), "codex_update").empty());
  {
    std::lock_guard lock(w->mu);
    w->codex.session_count = 2;
  }
  ASSERT_TRUE(peer.wait_until([&] { return !texts_of_type(peer.connection(0), "codex_update").empty(); }));
  {
    std::lock_guard lock(w->mu);
    w->codex.logged_in = true;
  }
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "codex_update").size() >= 2; }));
  ASSERT_TRUE(more_checks(w->codex_checks));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  std::vector<std::string> raw;
  for (auto& m : peer.connection(0).messages)
    if (m.data.find("codex_update") != std::string::npos) raw.push_back(m.data);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(
      raw[0],
      R"({"type":"codex_update","codex":{"installed":true,"version":"2.0","codex_home":"/elsewhere","session_count":2,"logged_in":false}})");
  EXPECT_EQ(logs().matching("codex_update sent installed=true session_count=2").size(), 2u);
}

TEST_F(Session, RolloutFrameWhenThePollNamesSessions) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  w->rollout_answers = {{}, {}, {"s-2", "s-1"}, {}, {"s-3"}};
  auto session = start(fast_options(peer, w));
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "codex_rollout").size() >= 2; }));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  std::vector<std::string> raw;
  for (auto& m : peer.connection(0).messages)
    if (m.data.find("codex_rollout") != std::string::npos) raw.push_back(m.data);
  EXPECT_EQ(raw, (std::vector<std::string>{R"({"type":"codex_rollout","session_ids":["s-2","s-1"]})",
                                           R"({"type":"codex_rollout","session_ids":["s-3"]})"}));
  EXPECT_EQ(logs().matching("codex_rollout sent count=2").size(), 1u);
}

TEST_F(Session, InboundDispatchKeepsTheSessionRunning) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto session = start(fast_options(peer, w));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.send_text("this is not json");
  peer.send_text(R"({"type":"tool_call","request_id":"r0","thread_id":"t"})");
  peer.send_text(R"({"type":"brand_new","x":[1,2]})");
  peer.send_binary(std::string("\x00\x01\x02", 3));
  peer.send_ping("hb-1");
  peer.send_text(R"({"type":"pong","ts":1})");
  peer.send_text(R"({"type":"permission_grant","request_id":"r9","scope":"fs_full","grant":"always"})");
  peer.send_text(R"({"type":"upload_request","request_id":"u1","paths":["a","b"]})");
  // The sign-in this starts must never leave the machine: nothing listens on port 1.
  ws_client::xai_auth::default_settings().discovery_url = "https://127.0.0.1:1/.well-known/openid-configuration";
  peer.send_text(R"({"type":"xai_auth_start","request_id":"x1"})");
  peer.send_text(R"({"type":"ping"})");
  peer.send_text(R"({"type":"ping","ts":-3})");
  // A raw NUL is refused before either reader sees the text: nothing runs.
  const std::string nul(1, '\0');
  peer.send_text(R"({"type":"tool_call","request_id":"n1","thread_id":"t","tool":"echo","args":1)" + nul + "}");
  peer.send_text(R"({"type":"tool_call","request_id":"n2","thread_id":"t","tool":"echo","args":null)" + nul +
                 R"(xx,"timeout_ms":5})");
  peer.send_text(tool_call("r1", "echo", {{"a", 1}}));
  peer.send_text(tool_call("r2", "Echo", nullptr));
  peer.send_text(R"({"type":"tool_call","request_id":"r3","thread_id":"t","tool":"echo"})");
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "tool_result").size() >= 3; }));
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "pong").size() >= 2; }));
  ASSERT_TRUE(peer.wait_until([&] { return !peer.connection(0).pongs.empty(); }));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_TRUE(session.get().has_value());

  auto c = peer.connection(0);
  EXPECT_EQ(c.pongs, (std::vector<std::string>{"hb-1"}));
  std::vector<std::string> answers;
  for (auto& m : c.messages)
    if (m.data.find("tool_result") != std::string::npos || m.data.find("pong") != std::string::npos)
      answers.push_back(m.data);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"ts":-3,"type":"pong"})",
          R"({"ts":null,"type":"pong"})",
          R"({"type":"tool_result","request_id":"r1","ok":true,"result":{"echo":{"a":1}}})",
          R"({"type":"tool_result","request_id":"r2","ok":false,"error":"Unknown tool \"Echo\" — sidecar implements: read_file/write_file/edit_file/list_dir/glob/grep/shell_exec/bash_persistent/bash_tail/bash_kill/bash_list/git_*/web_fetch/codex_detect/codex_list_sessions/codex_read_history/codex_read_generated_images/codex_resume/mac:*"})",
          R"({"type":"tool_result","request_id":"r3","ok":true,"result":{"echo":null}})",
      }));
  EXPECT_EQ(logs().matching("WARN frame handler error error=Bad JSON from backend\n").size(), 4u);
  EXPECT_TRUE(logs().matching("request_id=n").empty()) << logs().text();
  EXPECT_EQ(
      logs().matching(R"(WARN Unknown inbound frame type — ignoring payload={"type":"brand_new","x":[1,2]})").size(),
      1u);
  EXPECT_EQ(logs().matching("DEBUG ignoring binary frame").size(), 1u);
  EXPECT_EQ(logs().matching("INFO permission_grant received request_id=r9 scope=fs_full grant=always").size(), 1u);
  EXPECT_EQ(logs().matching("INFO upload_request received request_id=u1 paths_n=2").size(), 1u);
  EXPECT_EQ(logs().matching("INFO xai_auth_start received request_id=x1").size(), 1u);
  EXPECT_EQ(logs().matching("INFO tool_call received request_id=r1 thread_id=th tool=echo").size(), 1u);
}

TEST_F(Session, ToolCallsGetTheirDefaultsAndEachIsAnsweredExactlyOnce) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  auto seen = std::make_shared<Seen>();
  o.seams.dispatch = [seen](std::string tool, json args, std::string mode, std::optional<std::string> root,
                            uint64_t timeout) -> asio::awaitable<tools::Dispatched> {
    {
      std::lock_guard lock(seen->mu);
      seen->calls.push_back(tool + "|" + mode + "|" + root.value_or("-") + "|" + std::to_string(timeout));
    }
    if (tool == "refused") {
      co_return tools::to_dispatched(
          tool, std::unexpected(tools::ToolError::refused(tools::RefusalKind::SensitiveFile, "sensitive file")));
    }
    // Answers come back out of order.
    int delay = args.is_object() ? args.value("delay", 0) : 0;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
    co_await t.async_wait(asio::use_awaitable);
    co_return tools::Dispatched{tools::Dispatched::Done{true, args, std::nullopt}};
  };
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.send_text(R"({"type":"tool_call","request_id":"d1","thread_id":"t","tool":"defaults"})");
  peer.send_text(
      R"({"type":"tool_call","request_id":"d2","thread_id":"t","tool":"given","permission_mode":"yolo","workspace_root":"/w","timeout_ms":0})");
  peer.send_text(tool_call("p1", "refused", {{"path", "~/.ssh/id_rsa"}, {"_granted", {"x"}}}));
  for (int i = 0; i < 100; ++i) peer.send_text(tool_call("c" + std::to_string(i), "many", {{"delay", (i * 7) % 30}}));
  ASSERT_TRUE(peer.wait_until([&] { return texts_of_type(peer.connection(0), "tool_result").size() >= 102; }));
  ASSERT_TRUE(fence(peer));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  auto c = peer.connection(0);
  std::map<std::string, int> answered;
  for (auto& j : texts_of_type(c, "tool_result")) ++answered[j["request_id"]];
  for (auto& j : texts_of_type(c, "permission_required")) ++answered[j["request_id"]];
  EXPECT_EQ(answered.size(), 103u);
  for (auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->calls[0], "defaults|sandboxed|-|30000");
    EXPECT_EQ(seen->calls[1], "given|yolo|/w|0");
  }
  auto perm = texts_of_type(c, "permission_required");
  ASSERT_EQ(perm.size(), 1u);
  for (auto& m : c.messages) {
    if (m.data.find("permission_required") == std::string::npos) continue;
    EXPECT_EQ(
        m.data,
        R"({"type":"permission_required","request_id":"p1","reason":"sensitive file","tool":"refused","args":{"_granted":["x"],"path":"~/.ssh/id_rsa"},"suggested_grant":"fs_full"})");
  }
}

// Answers of calls that finish on the session's thread, calls that run on the
// runtime, JSON pongs and WebSocket pongs all share the writer, which puts
// whatever is queued on the wire in one write.
TEST_F(Session, ABurstOfCallsAndPingsIsAnsweredOnceEachWithEverySendersOrderKept) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  o.timings.heartbeat = 1h;
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  constexpr int kCalls = 900;
  const char* tools[] = {"echo", "no_such_tool", "bash_list"};
  int pings = 0;
  for (int i = 0; i < kCalls; ++i) {
    peer.send_text(tool_call("c" + std::to_string(i), tools[i % 3], {{"i", i}}));
    if (i % 40 == 0) {
      peer.send_ping("p" + std::to_string(i));
      peer.send_text(R"({"type":"ping","ts":)" + std::to_string(i) + "}");
      ++pings;
    }
  }
  auto answered = [&] {
    auto c = peer.connection(0);
    return count_type(c, "tool_result") + count_type(c, "permission_required");
  };
  ASSERT_TRUE(peer.wait_until(
      [&] {
        auto c = peer.connection(0);
        return answered() >= size_t(kCalls) && c.pongs.size() >= size_t(pings) &&
               texts_of_type(c, "pong").size() >= size_t(pings);
      },
      60))
      << answered();
  ASSERT_TRUE(fence(peer));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();

  auto c = peer.connection(0);
  std::map<std::string, int> seen;
  for (auto& j : texts_of_type(c, "tool_result")) {
    std::string id = j["request_id"];
    ++seen[id];
    int i = std::stoi(id.substr(1));
    if (i % 3 == 0) EXPECT_EQ(j["result"], json({{"echo", {{"i", i}}}})) << id;
    if (i % 3 == 1) EXPECT_FALSE(j["ok"].get<bool>()) << id;
  }
  for (auto& j : texts_of_type(c, "permission_required")) ++seen[j["request_id"]];
  EXPECT_EQ(seen.size(), size_t(kCalls));
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  // The session's own sender (JSON pongs) and Beast's answers to WebSocket
  // pings each keep their order.
  std::vector<int64_t> ts;
  for (auto& j : texts_of_type(c, "pong"))
    if (j["ts"] != kFenceTs) ts.push_back(j["ts"].get<int64_t>());
  std::vector<std::string> payloads;
  for (int i = 0; i < kCalls; i += 40) payloads.push_back("p" + std::to_string(i));
  ASSERT_EQ(ts.size(), size_t(pings));
  for (size_t k = 0; k < ts.size(); ++k) EXPECT_EQ(ts[k], int64_t(k) * 40);
  EXPECT_EQ(c.pongs, payloads);
  EXPECT_TRUE(logs().matching("WS write failed").empty()) << logs().text();
}

TEST_F(Session, ABackendThatStopsReadingHoldsSendersAtTheQueueAndLosesNothing) {
  WsPeer peer(WsPeer::Options{65536});
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  o.timings.heartbeat = 1h;
  testsupport::QueueWatch q;
  q.install(o);
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.pause_reading();
  std::string big(100'000, 'x');
  peer.send_text(R"({"type":"pong"})");
  constexpr int kCalls = 120;
  for (int i = 0; i < kCalls; ++i) peer.send_text(tool_call("b" + std::to_string(i), "echo", {{"pad", big}}));
  // Once a sender waits the queue is full; it must not hold more than that.
  ASSERT_TRUE(peer.wait_until([&] { return q().waiting > 0; })) << q().queued << " " << q().waiting;
  EXPECT_EQ(q().queued, 32u);
  peer.resume_reading();
  ASSERT_TRUE(peer.wait_until([&] { return count_type(peer.connection(0), "tool_result") >= kCalls; }));
  ASSERT_TRUE(fence(peer));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  std::map<std::string, int> answered;
  for (auto& j : texts_of_type(peer.connection(0), "tool_result")) {
    EXPECT_EQ(j["result"]["echo"]["pad"].get<std::string>().size(), big.size());
    ++answered[j["request_id"]];
  }
  EXPECT_EQ(answered.size(), size_t(kCalls));
  for (auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
}

// Calls answered on the session's thread come back in the order they were
// sent, also when their answers had to wait in line at a full queue.
TEST_F(Session, AnswersOfCallsAnsweredAtOnceKeepTheOrderOfTheCalls) {
  WsPeer peer(WsPeer::Options{65536});
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  o.timings.heartbeat = 1h;
  testsupport::QueueWatch q;
  q.install(o);
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  // 12 MB of calls and as much in answers: alone under ThreadSanitizer this takes most of a minute, so the waits
  // leave a machine running the whole suite at once room.
  constexpr int kBefore = 200, kHeld = 120;
  for (int i = 0; i < kBefore; ++i) peer.send_text(tool_call("a" + std::to_string(i), i % 2 ? "echo" : "nope", i));
  ASSERT_TRUE(peer.wait_until([&] { return count_type(peer.connection(0), "tool_result") >= kBefore; }, 120));
  peer.pause_reading();
  std::string big(100'000, 'x');
  for (int i = 0; i < kHeld; ++i) peer.send_text(tool_call("b" + std::to_string(i), "echo", {{"pad", big}}));
  ASSERT_TRUE(peer.wait_until([&] { return q().queued == 32 && q().waiting > 0; }, 120));
  peer.resume_reading();
  ASSERT_TRUE(peer.wait_until([&] { return count_type(peer.connection(0), "tool_result") >= kBefore + kHeld; }, 120));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  std::vector<std::string> ids;
  for (auto& j : texts_of_type(peer.connection(0), "tool_result")) ids.push_back(j["request_id"]);
  std::vector<std::string> want;
  for (int i = 0; i < kBefore; ++i) want.push_back("a" + std::to_string(i));
  for (int i = 0; i < kHeld; ++i) want.push_back("b" + std::to_string(i));
  EXPECT_EQ(ids, want);
}

// A call answered on the session's thread: its received line is written
// before the answer is queued, since queueing may put it on the wire at once.
TEST_F(Session, AnInlineCallsReceivedLineIsWrittenBeforeItsAnswerIsQueued) {
  WsPeer peer(WsPeer::Options{65536});
  // The backend never reads: once the writer is in a write larger than every
  // socket buffer, it stays there, and what is queued after stays queued.
  peer.pause_reading();
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  o.timings.heartbeat = 1h;
  testsupport::QueueWatch q;
  q.install(o);
  auto session = start(o);
  peer.send_text(tool_call("stall", "echo", {{"pad", std::string(8 << 20, 'x')}}));
  // Frames are read one after another and this one queues nothing: once it
  // is logged the stall's answer was queued, and an empty queue then means
  // the writer has taken it (before, an empty queue may mean it is still
  // being built).
  peer.send_text(R"({"type":"permission_grant","request_id":"mark","scope":"fs_full","grant":"once"})");
  ASSERT_TRUE(testsupport::wait_until([&] {
    return !logs().matching("permission_grant received request_id=mark ").empty() && q.seen() && q().queued == 0;
  }));
  logs().set_probe([&q] { return q().queued; });
  peer.send_text(tool_call("order", "echo", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return q().queued >= 1; }));
  EXPECT_EQ(q().queued, 1u);
  logs().set_probe(nullptr);
  EXPECT_EQ(logs().probed_at("tool_call received request_id=order "), std::vector<size_t>{0});
  peer.resume_reading();
  ASSERT_TRUE(peer.wait_until([&] { return count_type(peer.connection(0), "tool_result") >= 2; }));
  peer.close(1000, "");
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_EQ(count_type(peer.connection(0), "tool_result"), 2u);
}

TEST_F(Session, TeardownWaitsForARunningCallsFrameThenReturns) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  std::atomic<bool> running{false}, answered{false};
  o.seams.dispatch = [&running, &answered](std::string, json, std::string, std::optional<std::string>,
                                           uint64_t) -> asio::awaitable<tools::Dispatched> {
    running = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
    co_await t.async_wait(asio::use_awaitable);
    answered = true;
    co_return tools::Dispatched{tools::Dispatched::Done{true, json(1), std::nullopt}};
  };
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.send_text(tool_call("slow", "slow", nullptr));
  ASSERT_TRUE(peer.wait_until([&] { return running.load(); }));
  peer.close(1000, "going away");
  ASSERT_TRUE(peer.wait_until([&] { return !logs().matching("Backend closed WS").empty(); }));
  EXPECT_FALSE(finishes(session, 100ms));  // the writer waits for the slow call's sender
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(session.get().has_value());
  // The connection is closed by then: the answer's write fails and ends the writer.
  EXPECT_EQ(logs().matching("WS write failed").size(), 1u);
}

TEST_F(Session, AFailedWriteEndsTheWriterAndTeardownReturns) {
  WsPeer peer(WsPeer::Options{65536});
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  testsupport::QueueWatch q;
  q.install(o);
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.pause_reading();
  peer.send_text(R"({"type":"pong"})");
  // More than the socket buffers (4 MiB at most here), a batch in the writer and
  // a full queue hold: once a sender waits, the writer is stuck in a write.
  std::string big(200'000, 'y');
  for (int i = 0; i < 120; ++i) peer.send_text(tool_call("f" + std::to_string(i), "echo", {{"pad", big}}));
  ASSERT_TRUE(peer.wait_until([&] { return q().waiting > 0; })) << q().queued;
  peer.reset();
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_TRUE(session.get().has_value());
  // The writer was stuck in a write when the connection broke.
  EXPECT_EQ(logs().matching("WARN WS write failed").size(), 1u);
  EXPECT_EQ(logs().matching("WARN WS read error").size(), 1u);
}

TEST_F(Session, FailuresBeforeTheRegisterFrame) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  struct Case {
    std::string url, token, want;
  };
  std::string port = std::to_string(peer.port());
  // A port nothing listens on: bind one and close it again.
  std::string dead;
  {
    WsPeer gone;
    dead = std::to_string(gone.port());
  }
  std::vector<Case> cases = {
      {peer.url(), "tok\nen", "Bearer header build failed"},
      {peer.url(), std::string("a\0b", 3), "Bearer header build failed"},
      {peer.url(), "tok\x7f", "Bearer header build failed"},
      {"not a url", "t", "Bad WS URL"},
      {"/ws/agent-sidecar", "t", "Bad WS URL"},
      {"ws:///ws/agent-sidecar", "t", "Bad WS URL"},
      {"ws://127.0.0.1:99999/x", "t", "Bad WS URL: invalid port"},
      {"ws://[::1/x", "t", "Bad WS URL: invalid authority"},
      {"ws://user@:80/x", "t", "Bad WS URL: URL error: URL contains empty host name"},
      {"ws://127.0.0.1:8o/x", "t", "Bad WS URL: invalid port"},
      {"ftp://127.0.0.1:" + port + "/x", "t", "WS handshake failed"},
      {"WS://127.0.0.1:" + port + "/x", "t", "WS handshake failed"},
      {"ws://127.0.0.1:" + dead + "/x", "t", "WS handshake failed"},
      {"ws://no-such-host.invalid/x", "t", "WS handshake failed"},
      {"wss://127.0.0.1:" + port + "/x", "t", "WS handshake failed"},  // not TLS
  };
  for (auto& c : cases) {
    auto o = fast_options(peer, w);
    o.seams.ws_url = [u = c.url] { return u; };
    auto f = start(o, c.token);
    ASSERT_TRUE(finishes(f)) << c.url;
    auto r = f.get();
    ASSERT_FALSE(r.has_value()) << c.url;
    // A want with ": " names the whole chain, cause included.
    std::string got = c.want.find(": ") == std::string::npos ? r.error().short_text() : r.error().long_text();
    EXPECT_EQ(got, c.want) << c.url << " / " << r.error().long_text();
  }
  // Neither the header failures nor the address failures opened a WebSocket.
  EXPECT_EQ(peer.connection_count(), 0u);
}

// A bare server that upgrades, sends one frame (a close unless told
// otherwise) and then neither reads nor drops the connection.
struct StubbornServer {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  explicit StubbornServer(std::string frame = std::string("\x88\x02\x03\xe9", 4)) {  // close 1001
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, frame = std::move(frame)] {
      int c = ::accept(listener, nullptr, nullptr);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
      }
      auto k = req.find("Sec-WebSocket-Key: ");
      std::string key = req.substr(k + 19, req.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
      unsigned char b64[64];
      int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
      std::string resp =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "\r\n\r\n";
      ::write(c, resp.data(), resp.size());
      std::this_thread::sleep_for(300ms);  // past the settle
      ::write(c, frame.data(), frame.size());
      while (!stop) std::this_thread::sleep_for(10ms);
      ::close(c);
    });
  }
  ~StubbornServer() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

constexpr auto kStubbornCloseWait = 300ms;

struct StubbornEnd {
  bool ok = false;                           // the session ended with success
  std::chrono::steady_clock::duration took;  // from before it began
};

// One session against `server`, with a short close wait, until it ends
// (none when it does not).
std::optional<StubbornEnd> session_against(const StubbornServer& server) {
  WsPeer unused;
  auto o = fast_options(unused, std::make_shared<FakeWorld>());
  o.seams.ws_url = [port = server.port] { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/agent-sidecar"; };
  o.timings.close_wait = kStubbornCloseWait;
  auto t0 = std::chrono::steady_clock::now();
  auto session = start(o);
  if (!finishes(session)) return std::nullopt;
  return StubbornEnd{session.get().has_value(), std::chrono::steady_clock::now() - t0};
}

TEST_F(Session, ABackendThatClosesButKeepsTheConnectionDoesNotHoldTheSession) {
  StubbornServer server;
  auto end = session_against(server);
  ASSERT_TRUE(end) << logs().text();
  EXPECT_TRUE(end->ok);
  EXPECT_GE(end->took, 550ms);  // it did wait for the backend first
  EXPECT_EQ(logs().matching("INFO Backend closed WS reason=Some(CloseFrame { code: Away, reason: \"\" })").size(), 1u)
      << logs().text();
}

// The agent's own close, on a frame that breaks the protocol, waits for a
// silent backend no longer than a close the backend began; the log names the
// fault.
TEST_F(Session, ABackendSilentAfterTheAgentsOwnCloseDoesNotHoldTheSession) {
  struct Case {
    std::string name, frame, error;
  };
  const std::vector<Case> cases = {
      {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), "The WebSocket frame payload was not valid utf8"},
      {"126-byte ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'),
       "The WebSocket control frame size was invalid"},
      {"length past the message limit", std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       "The WebSocket message exceeded the locally configured limit"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    StubbornServer server(c.frame);
    auto end = session_against(server);
    ASSERT_TRUE(end) << logs().text();
    EXPECT_TRUE(end->ok);
    // The frame came 300 ms after the upgrade; the close wait began after it.
    EXPECT_GE(end->took, 300ms + kStubbornCloseWait);
    EXPECT_EQ(logs().matching(" WARN WS read error error=" + c.error + "\n").size(), 1u) << logs().text();
    EXPECT_FALSE(logs().has("Backend closed WS"));
  }
}

TEST_F(Session, AnOverLimitMessageEndsTheSessionAsAReadError) {
  WsPeer peer;
  auto w = std::make_shared<FakeWorld>();
  auto o = fast_options(peer, w);
  o.timings.max_inbound_message = 1000;
  auto session = start(o);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.send_text(tool_call("ok", "echo", std::string(500, 'a')));
  peer.send_text(tool_call("big", "echo", std::string(2000, 'a')));
  ASSERT_TRUE(finishes(session)) << logs().text();
  EXPECT_TRUE(session.get().has_value());
  EXPECT_EQ(logs().matching("WARN WS read error").size(), 1u);
}

}  // namespace
