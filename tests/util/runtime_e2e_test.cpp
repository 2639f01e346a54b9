// The blocking pool in a process of its own held to a limit on threads
// (tests/peers/thread_limit_host.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace fs = std::filesystem;

// With no thread to spare, every call is answered with its tool's failure at
// once and nothing escapes the runtime; once threads can be started again,
// every call is served, the pool growing to what the limit allows and the rest
// queueing. A gated mac: call that the pool cannot run is answered with the
// pool's failure, not taken for a frozen app after its 30 s limit, and a raced
// job the pool refuses ends its race at once, not at its 60 s limit. A relay
// start whose name lookup the pool cannot run says so in the pool's words,
// not as a resolver's failure. All of this holds too when the pool's threads
// are held by jobs that never return: a job waits a bounded time for one of
// them, then is refused. The host puts every limit that could answer a call an
// hour away: each call is answered by its refusal or not at all, so the count
// of answers and their texts say which, however long a loaded machine takes.
TEST(BlockingPool, UnderAThreadLimitEveryCallIsAnsweredAndTheProcessLivesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming a user the limit binds takes root";
  testsupport::TempDir tmp;
  testsupport::write_file(tmp / "notes.txt", "hello\n");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tmp / "notes.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // For the relay: remote control allowed, and a Mac that grants what a start checks.
  testsupport::write_file(tmp / "Library/Application Support/ai.vornik.agent/settings.json", R"({"remote_ok": true})");
  testsupport::write_file(tmp / "mac.json", R"({"permissions":{"accessibility":true,"screen_recording":true}})");
  // Open to the user the host becomes, which may write there too.
  std::vector<fs::path> shared{tmp / "mac.json", tmp / "Library"};
  for (const auto& e : fs::recursive_directory_iterator(tmp / "Library")) shared.push_back(e.path());
  for (const auto& p : shared) fs::permissions(p, fs::perms::all, fs::perm_options::add);
  struct Case {
    std::string tool, args, expected;
    bool mac = false;  // the simulated Mac and home above, else none
    std::string calls = "200";
  };
  const std::string refused = "Resource temporarily unavailable";
  // The file tools check the path on the pool first, and say so when it cannot run.
  const std::string file_call =
      "no thread to spare: answered 200 of 200, ok 0\n"
      "  error path check task failed x200\n"
      "  race: failed: " +
      refused +
      "\n"
      "two threads to spare: answered 200 of 200, ok 200\n"
      "  race: done\n"
      "alive\n";
  for (const auto& c : std::vector<Case>{{"read_file", R"({"path":"notes.txt"})", file_call},
                                         {"list_dir", R"({"path":"."})", file_call},
                                         // The simulated Mac runs no app: once served, the call says so.
                                         {"mac:app_state", R"({"app":"Notes","_granted":["computer_use"]})",
                                          "no thread to spare: answered 200 of 200, ok 0\n"
                                          "  error computer use task failed: " +
                                              refused +
                                              " x200\n"
                                              "  race: failed: " +
                                              refused +
                                              "\n"
                                              "two threads to spare: answered 200 of 200, ok 0\n"},
                                         // A name, so it is looked up; once served, nothing listens on port 1.
                                         // Starts run one at a time: fewer of them.
                                         {"mac:remote_start", R"({"session":"s","url":"wss://localhost:1/relay"})",
                                          "no thread to spare: answered 20 of 20, ok 0\n"
                                          "  error relay: " +
                                              refused +
                                              " x20\n"
                                              "  race: failed: " +
                                              refused +
                                              "\n"
                                              "two threads to spare: answered 20 of 20, ok 0\n"
                                              "  error relay: Connection refused x20\n"
                                              "  race: done\n"
                                              "alive\n",
                                          true, "20"}}) {
    // Relay starts run one at a time: each would wait out the pool's bound
    // behind the held threads, so they are run with none held.
    for (const char* hung : {"0", "2"}) {
      if (c.tool == "mac:remote_start" && std::string(hung) != "0") continue;
      SCOPED_TRACE(c.tool + ", hung pool threads: " + hung);
      // A user no other process runs as: the limit counts every thread of the user.
      std::string uid = std::to_string(3'000'000 + getpid() % 1'000'000);
      std::map<std::string, std::optional<std::string>> env{{"VORNIK_SIM_MAC", std::nullopt}};
      if (c.mac) env = {{"VORNIK_SIM_MAC", (tmp / "mac.json").string()}, {"HOME", tmp.path.string()}};
      auto r = testsupport::run_program({std::string(VORNIK_TEST_PEER_BIN) + "/thread_limit_host", uid,
                                         fs::canonical(tmp.path).string(), c.calls, c.tool, c.args, hung},
                                        env, 250);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with(c.expected)) << r.out << r.err;
      EXPECT_TRUE(r.out.ends_with("  race: done\nalive\n")) << r.out;
      EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("app_timeout"), std::string::npos) << r.out;
    }
  }
}
