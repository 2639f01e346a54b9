// The state-file watcher in a process of its own (tests/peers/agent_task_host.cpp):
// it must end that process with 0 on a change and leave it running otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "state_watcher.h"
#include "support/support.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int exit_code;
  std::string out;
};

class Watcher : public ::testing::Test {
 public:
  fs::path state() const { return dir / "state" / "state.json"; }

  // Starts the watcher, waits until it is armed, runs `change`, and waits
  // for the process to end (at the latest after `life_ms`).
  Outcome watch(const std::string& period_ms, int life_ms, const std::function<void()>& change,
                std::map<std::string, std::optional<std::string>> env = {}) {
    auto log = dir / "out.log";
    fs::remove(log);
    env.emplace("VORNIK_AGENT_TOKEN_FILE", state().string());
    env["VORNIK_LOG"] = std::nullopt;
    env["NO_COLOR"] = "1";
    env["VORNIK_TEST_HOST_LIFE_MS"] = std::to_string(life_ms);
    testsupport::RunResult r;
    std::thread runner([&] {
      r = testsupport::run_program(
          {"sh", "-c", "\"$0\" \"$@\" >\"$LOG\"; echo exit=$?", std::string(VORNIK_TEST_PEER_BIN) + "/agent_task_host",
           "watcher", period_ms},
          [&] {
            auto e = env;
            e["LOG"] = log.string();
            return e;
          }(),
          60);
    });
    testsupport::wait_until([&] { return testsupport::read_file(log).find("state_watcher: ") != std::string::npos; });
    change();
    runner.join();
    int code = -1;
    if (auto p = r.out.find("exit="); p != std::string::npos) code = std::stoi(r.out.substr(p + 5));
    return {code, testsupport::read_file(log)};
  }

  TempDir dir;
};

void set_mtime(const fs::path& p, timespec t) {
  timespec both[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
}

timespec mtime_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim;
}

constexpr const char* kChanged =
    "INFO state_watcher: state.json changed; exit(0) so launchd relaunches us with fresh credentials path=";

}  // namespace

TEST_F(Watcher, ChangesEndTheProcessWithZero) {
  struct Case {
    const char* name;
    bool exists_at_start;
    std::function<void(Watcher&)> change;
    const char* after;  // expected `after` snapshot text, or a prefix of it
  };
  std::vector<Case> cases{
      {"same length, later modification time", true,
       [](Watcher& w) {
         auto t = mtime_of(w.state());
         testsupport::write_file(w.state(), R"({"device_id":"b","device_token":"y"})");
         set_mtime(w.state(), {t.tv_sec + 2, t.tv_nsec});
       },
       "after=Snapshot { mtime: Some(SystemTime { tv_sec: "},
      {"deletion", true, [](Watcher& w) { fs::remove(w.state()); }, "after=Snapshot { mtime: None, size: None }"},
      {"creation", false,
       [](Watcher& w) { testsupport::write_file(w.state(), R"({"device_id":"a","device_token":"x"})"); },
       "after=Snapshot { mtime: Some(SystemTime { tv_sec: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "state");
    fs::create_directories(dir / "state");
    if (c.exists_at_start) testsupport::write_file(state(), R"({"device_id":"a","device_token":"x"})");
    auto o = watch("200", 20000, [&] { c.change(*this); });
    EXPECT_EQ(o.exit_code, 0) << "ended by the watcher, not at the end of its life\n" << o.out;
    auto line = o.out.find(kChanged);
    ASSERT_NE(line, std::string::npos) << o.out;
    std::string changed = o.out.substr(line);
    EXPECT_NE(changed.find("path=\"" + state().string() + "\" baseline=Snapshot { mtime: "), std::string::npos)
        << changed;
    EXPECT_NE(changed.find(c.after), std::string::npos) << changed;
    if (!c.exists_at_start)
      EXPECT_NE(o.out.find("state_watcher: armed path=\"" + state().string() +
                           "\" baseline=Snapshot { mtime: None, size: None }"),
                std::string::npos)
          << o.out;
  }
}

TEST_F(Watcher, NoChangeOrAnUndoneChangeKeepsItRunning) {
  fs::create_directories(dir / "state");
  testsupport::write_file(state(), R"({"device_id":"a","device_token":"x"})");
  auto o = watch("200", 1500, [] {});
  EXPECT_EQ(o.exit_code, 9) << "lived its whole life\n" << o.out;
  EXPECT_EQ(o.out.find("changed"), std::string::npos) << o.out;
  auto size = fs::file_size(state());
  EXPECT_NE(
      o.out.find("state_watcher: armed path=\"" + state().string() +
                 "\" baseline=Snapshot { mtime: Some(SystemTime { tv_sec: " + std::to_string(mtime_of(state()).tv_sec) +
                 ", tv_nsec: " + std::to_string(mtime_of(state()).tv_nsec) + " }), size: Some(" + std::to_string(size) +
                 ") }"),
      std::string::npos)
      << o.out;

  // Rewritten and its time set back before the next look: not seen.
  o = watch("2000", 3000, [&] {
    auto t = mtime_of(state());
    testsupport::write_file(state(), R"({"device_id":"b","device_token":"y"})");
    set_mtime(state(), t);
  });
  EXPECT_EQ(o.exit_code, 9) << o.out;

  // Missing at arming and still missing: nothing to report.
  fs::remove(state());
  o = watch("200", 1200, [] {});
  EXPECT_EQ(o.exit_code, 9) << o.out;
}

TEST_F(Watcher, WithoutAStatePathItStandsDownAndTheProcessRunsOn) {
  auto o = watch("200", 1200, [] {}, {{"HOME", std::nullopt}, {"VORNIK_AGENT_TOKEN_FILE", std::nullopt}});
  // The override must be really absent: the fixture adds it only when not given.
  EXPECT_EQ(o.exit_code, 9) << o.out;
  EXPECT_NE(
      o.out.find("WARN state_watcher: cannot resolve state.json path; watcher disabled error=HOME env var not set"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("task ended"), std::string::npos) << o.out;
}

TEST(WatcherSnapshot, EqualityAndDebugText) {
  using state_watcher::FileTime;
  using state_watcher::Snapshot;
  Snapshot none, a{FileTime{1, 2}, 3}, b{FileTime{1, 3}, 3}, c{FileTime{1, 2}, 4}, d{std::nullopt, 3};
  EXPECT_EQ(none, Snapshot{});
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_NE(none, d);
  EXPECT_EQ(state_watcher::debug_text(none), "Snapshot { mtime: None, size: None }");
  EXPECT_EQ(state_watcher::debug_text(a),
            "Snapshot { mtime: Some(SystemTime { tv_sec: 1, tv_nsec: 2 }), size: Some(3) }");
  TempDir dir;
  EXPECT_EQ(state_watcher::take_snapshot(dir / "missing"), Snapshot{});
  testsupport::write_file(dir / "f", "12345");
  auto s = state_watcher::take_snapshot(dir / "f");
  EXPECT_EQ(s.size, 5u);
  EXPECT_TRUE(s.mtime);
}
