// Shared set-up of the remote-control tests: a simulated Mac whose main
// display does not start at 0,0, a temporary home with the desktop app's
// setting, restored timings, and no session left running between tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/sim/sim_events.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "tools/cua/remote/remote.h"
#include "tools/tool_call.h"

namespace remotetest {

using nlohmann::json;
namespace remote = tools::cua::remote;
namespace sim = platform::sim;
using namespace std::chrono_literals;

inline uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Waits until `pred` holds; false after `limit`.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  return testsupport::wait_until(pred, limit);
}

inline std::optional<std::string> registered_id() {
  auto& s = remote::session_registry();
  std::lock_guard lock(s.mu);
  return s.id;
}

// Main display at (-300, 200), 1600 × 1000 points, scale 1.
inline json world(bool motion = true, bool accessibility = true, bool screen_recording = true) {
  return {{"permissions", {{"screen_recording", screen_recording}, {"accessibility", accessibility}}},
          {"displays",
           {{{"id", 2}, {"main", false}, {"frame", {0, 0, 800, 600}}},
            {{"id", 1}, {"main", true}, {"frame", {-300, 200, 1600, 1000}}, {"scale", 1.0}, {"motion", motion}}}},
          {"apps", json::parse(R"([{"pid": 77, "name": "Notes", "bundle_id": "com.apple.Notes"}])")},
          {"frontmost", 77}};
}

class RemoteTest : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::SimMac mac{world()};
  std::optional<std::string> saved_home;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    setenv("HOME", home.path.c_str(), 1);
    set_settings(R"({"remote_ok": true})");
    remote::timings() = remote::Timings{};
  }
  void TearDown() override {
    // No session may outlive its test's relay and world.
    remote::timings().stop_polls = 300;
    call_stop();
    EXPECT_TRUE(wait_for([] { return !registered_id(); }));
    remote::timings() = remote::Timings{};
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  }

  std::filesystem::path state() const { return home.path / "Library/Application Support/ai.vornik.agent"; }
  void set_settings(const std::string& text) {
    std::filesystem::create_directories(state());
    testsupport::write_file(state() / "settings.json", text);
  }
  bool marker() const { return std::filesystem::exists(state() / "cua_using.json"); }

  static tools::ToolResult call_start(json args) {
    return tooltest::call("mac:remote_start", std::move(args), tooltest::sandboxed("/"));
  }
  static tools::ToolResult call_stop() { return tooltest::call("mac:remote_stop", json(), tooltest::sandboxed("/")); }
};

}  // namespace remotetest
