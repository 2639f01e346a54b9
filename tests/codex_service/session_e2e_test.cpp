// `vornik-agent connect` against the loopback backend with a fixture Codex
// store and a fake CLI: the register frame's status, codex_detect and
// codex_resume over the wire, and a codex_rollout frame for a session that
// grows while connected.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/backend_peer.h"
#include "support/codex_fixture.h"
#include "support/fake_codex.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace testsupport::codex;

// The frames of one type as sent, byte for byte.
std::vector<std::string> raw_of_type(const testsupport::PyBackend& b, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& t : b.texts()) {
    json j = json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(t);
  }
  return out;
}
std::vector<json> frames_of_type(const testsupport::PyBackend& b, std::string_view type) {
  std::vector<json> out;
  for (const auto& t : raw_of_type(b, type)) out.push_back(json::parse(t));
  return out;
}

TEST(CodexSessionE2e, StatusToolsAndRolloutReports) {
  testsupport::TempDir t;
  auto home = t / "home";
  testsupport::write_file(home / "Library/Application Support/ai.vornik.agent/state.json",
                          R"({"device_id":"dev-1","device_token":"tok"})");
  Store store{t / "codex"};
  const std::string id1 = "0199a0b1-1111-7000-8000-000000000001", id2 = "0199a0b1-2222-7000-8000-000000000002";
  auto r1 = store.add_rollout_bytes("2025/06/01", stem_for("2025-06-01", "10-00-00", id1), "{}\n", unix_time(1000));
  store.add_rollout_bytes("2025/06/02", stem_for("2025-06-02", "10-00-00", id2), "{}\n", unix_time(2000));
  store.write_auth("{}");
  auto record = t / "record";
  fs::create_directories(record);
  write_fake(t / "bin/codex", "codex-cli 0.46.0", 0, recording_turn(record), record);

  testsupport::PyBackend backend;
  testsupport::BackgroundProgram agent({testsupport::agent_bin(), "connect"},
                                       {{"HOME", home.string()},
                                        {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
                                        {"CODEX_HOME", store.home.string()},
                                        {"VORNIK_BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend.port())},
                                        {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
                                        {"VORNIK_AGENT_TOKEN_FILE", std::nullopt},
                                        {"VORNIK_SIM_MAC", std::nullopt},
                                        {"VORNIK_LOG", std::nullopt}});

  ASSERT_TRUE(backend.wait_until([&] { return !frames_of_type(backend, "register").empty(); }));
  std::string reg = raw_of_type(backend, "register")[0];
  EXPECT_NE(reg.find(R"(,"codex":{"installed":true,"version":"0.46.0","codex_home":")" + store.home.string() +
                     R"(","session_count":2,"logged_in":true})"),
            std::string::npos)
      << reg;

  // Once the backend's ping is answered the session's tasks run. The rollout
  // task's first poll only records the store: nothing has changed yet, so
  // nothing may have been reported.
  backend.send_text(R"({"type":"ping","ts":1})");
  ASSERT_TRUE(backend.wait_until([&] { return !frames_of_type(backend, "pong").empty(); }));
  EXPECT_TRUE(frames_of_type(backend, "codex_rollout").empty());

  // A session that grows is reported. The first poll may come after a write
  // (it then takes that write as the starting state), so the session grows
  // again until a report arrives; id2 never changes, and a first poll that
  // reported the whole store would name it.
  std::string grown = "{}\n";
  for (int i = 0; i < 3 && frames_of_type(backend, "codex_rollout").empty(); ++i) {
    grown += "{\"type\":\"response_item\"}\n";
    testsupport::write_file(r1, grown);
    backend.wait_until([&] { return !frames_of_type(backend, "codex_rollout").empty(); }, 10);
  }
  auto rollouts = raw_of_type(backend, "codex_rollout");
  ASSERT_FALSE(rollouts.empty());
  for (const auto& r : rollouts) EXPECT_EQ(r, R"({"type":"codex_rollout","session_ids":[")" + id1 + R"("]})");

  // The Codex tools over the wire.
  backend.send_text(R"({"type":"tool_call","request_id":"d1","thread_id":"x","tool":"codex_detect","args":{}})");
  backend.send_text(
      R"({"type":"tool_call","request_id":"r1","thread_id":"x","tool":"codex_resume","args":{"session_id":")" + id2 +
      R"(","prompt":"hello","cwd":")" + t.path.string() + R"("}})");
  auto result_of = [&](const std::string& rid) -> std::optional<json> {
    for (auto& f : frames_of_type(backend, "tool_result"))
      if (f.value("request_id", "") == rid) return f;
    return std::nullopt;
  };
  ASSERT_TRUE(backend.wait_until([&] { return result_of("d1") && result_of("r1"); }));
  auto detect = *result_of("d1");
  EXPECT_EQ(detect["ok"], true);
  EXPECT_EQ(detect["result"].dump(),
            R"({"codex_home":")" + store.home.string() +
                R"(","installed":true,"logged_in":true,"session_count":2,"version":"0.46.0"})");
  auto resumed = *result_of("r1");
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["result"]["session_id"], id2);
  // The fake CLI creates its record before the prompt arrives: wait for the
  // prompt itself.
  std::string got;
  testsupport::wait_until([&] { return (got = testsupport::read_file(record / id2 / "stdin")) == "hello\n"; });
  EXPECT_EQ(got, "hello\n");
}

}  // namespace
