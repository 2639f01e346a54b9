// `vornik-agent connect` streams a moving screen to the scripted relay and is
// then held to a limit on threads (RLIMIT_NPROC) once its blocking pool is
// idle; the relay says stop. The pool refuses the job that stops the
// stream, so the session stops it in place before letting go of what the
// capture's frames go through: the agent lives on, the capture has ended and
// a later tool call is answered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/backend_peer.h"
#include "support/proc_watch.h"
#include "support/relay_peer.h"
#include "support/support.h"
#include "support/thread_limit.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The tool result the backend got for `request_id`, or null.
json result_for(const testsupport::PyBackend& backend, const std::string& request_id) {
  for (const auto& t : backend.texts(0)) {
    auto j = json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == "tool_result" && j.value("request_id", "") == request_id) return j;
  }
  return nullptr;
}

// Under the limit the pool can only shrink. A job handed to it shows whether
// it still has a thread: refused at once when it has none; else run there,
// and then that thread retires 10 s later.
bool pool_refuses(testsupport::PyBackend& backend, pid_t pid) {
  for (int round = 0; round < 4; ++round) {
    if (round > 0 && !testsupport::wait_pool_emptied(pid, 40s)) return false;
    const std::string id = "probe" + std::to_string(round);
    json probe = {{"type", "tool_call"},
                  {"request_id", id},
                  {"thread_id", "th"},
                  {"tool", "mac:app_state"},
                  {"args", {{"app", "Notes"}, {"_granted", {"computer_use"}}}}};
    backend.send_text(probe.dump());
    if (!backend.wait_until([&] { return !result_for(backend, id).is_null(); })) return false;
    if (result_for(backend, id).value("error", "") == "computer use task failed: Resource temporarily unavailable")
      return true;
  }
  return false;
}

size_t frames_at_relay(const testsupport::RelayPeer& relay) {
  size_t n = 0;
  for (const auto& r : relay.records())
    if (r["ev"] == "binary") ++n;
  return n;
}

bool alive(pid_t pid) {
  char state = testsupport::proc_state(pid);
  return state != 0 && state != 'Z';
}

TEST(RemoteThreadLimitE2e, ASessionEndedUnderAThreadLimitStopsTheCaptureAndLeavesTheAgentAnswering) {
  if (auto why = testsupport::thread_limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A user no other process runs as: the limit counts every thread of the user.
  const uid_t uid = 5'000'000 + getpid() % 1'000'000;
  testsupport::TempDir home;
  const auto state = home / "Library/Application Support/ai.vornik.agent";
  std::filesystem::create_directories(state);
  testsupport::write_file(state / "settings.json", R"({"remote_ok": true})");
  testsupport::write_file(home / "state.json", R"({"device_id":"dev-remote","device_token":"tok-remote"})");
  json world = {{"permissions", {{"screen_recording", true}, {"accessibility", true}}},
                {"displays", {{{"id", 1}, {"main", true}, {"frame", {0, 0, 1280, 800}}, {"motion", true}}}},
                {"home", home.path.string()}};
  testsupport::write_file(home / "mac.json", world.dump());
  ASSERT_EQ(chown(home.path.c_str(), uid, uid), 0);
  for (const auto& p : std::filesystem::recursive_directory_iterator(home.path))
    ASSERT_EQ(chown(p.path().c_str(), uid, uid), 0);

  testsupport::TempDir relay_dir;
  const auto go = relay_dir / "stop-now";
  testsupport::RelayPeer relay(relay_dir.path, std::nullopt, 0, {"--script", "hold", "--marker", go.string()});
  testsupport::PyBackend backend;
  testsupport::BackgroundProgram agent = testsupport::agent_as(uid, home.path, backend.port());
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts(0).empty(); }, 30)) << agent.output();
  const pid_t pid = agent.pid();

  json start = {
      {"type", "tool_call"},
      {"request_id", "r1"},
      {"thread_id", "th"},
      {"tool", "mac:remote_start"},
      {"args",
       {{"session", "held"}, {"url", relay.url()}, {"fps", 5}, {"max_edge", 640}, {"_granted", {"computer_use"}}}}};
  backend.send_text(start.dump());
  ASSERT_TRUE(backend.wait_until([&] { return !result_for(backend, "r1").is_null(); })) << agent.output();
  ASSERT_EQ(result_for(backend, "r1").value("ok", false), true) << result_for(backend, "r1").dump();
  // The moving screen streams; the start's own thread has long gone once frames arrive.
  ASSERT_TRUE(testsupport::wait_until([&] { return frames_at_relay(relay) >= 3; })) << agent.output();
  ASSERT_TRUE(testsupport::has_thread_named(pid, "vornik-stream"));

  ASSERT_TRUE(testsupport::wait_pool_emptied(pid, 40s)) << "the pool's thread never retired";
  // Below its count: no thread can start, whichever of its threads end.
  ASSERT_TRUE(testsupport::set_soft_thread_limit(pid, uid, "1"));
  ASSERT_TRUE(pool_refuses(backend, pid)) << agent.output();
  testsupport::touch(go);

  ASSERT_TRUE(testsupport::wait_until([&] {
    return !alive(pid) || agent.output().find("remote session held ended: 结束了") != std::string::npos;
  })) << agent.output();
  ASSERT_TRUE(alive(pid)) << "the agent ended: " << agent.output();
  // The stop was refused by the pool, so it ran in place.
  EXPECT_NE(agent.output().find("blocking pool: no thread could be started"), std::string::npos) << agent.output();
  // The capture stops (a frame it took after the session let go of its sending end would end the agent).
  testsupport::wait_until([&] { return !alive(pid) || !testsupport::has_thread_named(pid, "vornik-stream"); });
  ASSERT_TRUE(alive(pid)) << "the agent ended: " << agent.output();
  EXPECT_FALSE(testsupport::has_thread_named(pid, "vornik-stream")) << "the capture runs on after its session ended";
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& r : relay.records())
      if (r["ev"] == "closed") return true;
    return false;
  })) << agent.output();
  std::string bye;
  for (const auto& r : relay.records())
    if (r["ev"] == "text") bye = r["data"];
  EXPECT_EQ(bye, R"({"t":"bye","why":"结束了"})");

  backend.send_text(R"({"type":"tool_call","request_id":"r2","thread_id":"th","tool":"echo","args":{"a":1}})");
  ASSERT_TRUE(backend.wait_until([&] { return !result_for(backend, "r2").is_null(); })) << agent.output();
  EXPECT_EQ(result_for(backend, "r2").dump(),
            R"({"ok":true,"request_id":"r2","result":{"echo":{"a":1}},"type":"tool_result"})");
  EXPECT_TRUE(alive(pid)) << "the agent ended: " << agent.output();
}

}  // namespace
