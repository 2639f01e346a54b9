// The blocking pool in a process of its own held to a limit on threads
// (tests/peers/thread_limit_host.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace fs = std::filesystem;

// With no thread to spare, every call is answered with its tool's failure and
// nothing escapes the runtime; once threads can be started again, every call
// succeeds, the pool growing to what the limit allows and the rest queueing.
TEST(BlockingPool, UnderAThreadLimitEveryCallIsAnsweredAndTheProcessLivesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming a user the limit binds takes root";
  testsupport::TempDir tmp;
  testsupport::write_file(tmp / "notes.txt", "hello\n");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tmp / "notes.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A user no other process runs as: the limit counts every thread of the user.
  std::string uid = std::to_string(3'000'000 + getpid() % 1'000'000);
  auto r = testsupport::run_program({std::string(VORNIK_TEST_PEER_BIN) + "/thread_limit_host", uid,
                                     fs::canonical(tmp.path).string(), "notes.txt", "200"},
                                    {}, 120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "no thread to spare: answered 200 of 200, ok 0\n"
            "  error path check task failed x200\n"
            "two threads to spare: answered 200 of 200, ok 200\n"
            "alive\n")
      << r.err;
}
