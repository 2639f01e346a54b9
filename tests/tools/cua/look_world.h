// Shared set-up of the look-and-act tests: a simulated Mac from a fixture,
// a temporary home folder for the markers, quick timings, and calls through
// tools::dispatch so a look and an act share seen_elements().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "tools/cua/dispatch/dispatch.h"
#include "tools/cua/state/state.h"
#include "tools/tool_call.h"

namespace looktest {

using nlohmann::json;
namespace state = tools::cua::state;

inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(testsupport::source_dir()) / "tests/tools/cua/fixtures" / name;
}

inline json fixture(const std::string& name) {
  return json::parse(testsupport::read_file(fixture_path(name + ".json")));
}

// A golden text without the file's final newline.
inline std::string golden(const std::string& name) {
  std::string text = testsupport::read_file(fixture_path(name + ".txt"));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The outcome of one dispatched call in a comparable form.
struct Outcome {
  bool ok = false;
  json result;         // ok
  std::string error;   // failed or invalid_args ("invalid_args: …")
  std::string grant;   // a permission request: its suggested grant
  std::string reason;  // and its reason
  bool asks() const { return !grant.empty(); }
};

inline Outcome outcome(tools::Dispatched d) {
  Outcome o;
  if (auto* g = std::get_if<tools::Dispatched::NeedsGrant>(&d.v)) {
    o.grant = g->suggested_grant;
    o.reason = g->reason;
    return o;
  }
  auto& done = std::get<tools::Dispatched::Done>(d.v);
  o.ok = done.ok;
  if (done.result) o.result = *done.result;
  if (done.error) o.error = *done.error;
  return o;
}

inline std::string describe(const Outcome& o) {
  if (o.asks()) return "asks " + o.grant + ": " + o.reason;
  if (o.ok) return "ok";
  return o.error;
}

inline json granted(json args, json grants = json::array({"computer_use"})) {
  args["_granted"] = std::move(grants);
  return args;
}

// One tool call the way the session makes it.
inline Outcome call(const std::string& tool, json args, const std::string& mode = "sandboxed") {
  return outcome(tooltest::dispatch(tool, std::move(args), mode, std::nullopt));
}

inline Outcome look(const std::string& app, bool screenshot = false) {
  return call("mac:app_state", granted({{"app", app}, {"screenshot", screenshot}}));
}

inline Outcome act(json args, json grants = json::array({"computer_use"})) {
  return call("mac:act", granted(std::move(args), std::move(grants)));
}

inline json using_note(const std::filesystem::path& home) {
  auto p = home / "Library/Application Support/ai.vornik.agent/cua_using.json";
  if (!std::filesystem::exists(p)) return nullptr;
  return json::parse(testsupport::read_file(p));
}

// Drops every remembered element (they hold accessibility references).
inline void forget_seen() {
  auto& seen = state::seen_elements();
  std::lock_guard lock(seen.mu);
  seen.by_pid.clear();
}

class LookTest : public ::testing::Test {
 protected:
  testsupport::SimMac mac;
  testsupport::TempDir home;
  std::optional<std::string> old_home;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home = h;
    setenv("HOME", home.path.c_str(), 1);
    state::timings() = state::Timings{};
    tools::cua::dispatch::timings() = tools::cua::dispatch::Timings{};
    quick();
    forget_seen();
    platform::sim::clear_posted_events();
  }

  void TearDown() override {
    forget_seen();
    EXPECT_EQ(platform::sim::live_ax_elements(), 0) << "accessibility references leaked";
    EXPECT_EQ(platform::sim::live_event_objects(), 0) << "event objects leaked";
    if (old_home) {
      setenv("HOME", old_home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // Short waits where a test does not look at them.
  static void quick() {
    auto& t = state::timings();
    t.settle_first = std::chrono::milliseconds(5);
    t.settle_poll = std::chrono::milliseconds(5);
    t.front_settle = std::chrono::milliseconds(1);
    t.pointer_restore = std::chrono::milliseconds(1);
    t.drag_step = std::chrono::milliseconds(1);
    t.window_wait = std::chrono::milliseconds(200);
    t.window_poll = std::chrono::milliseconds(20);
  }

  void load(const json& world) {
    forget_seen();
    mac.set(world);
    platform::sim::clear_posted_events();
    platform::sim::clear_ax_calls();
  }
  void load(const char* name) { load(fixture(name)); }

  json note() const { return using_note(home.path); }
};

}  // namespace looktest
