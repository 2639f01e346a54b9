#include "main/body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/support.h"

namespace {

// Runs `f` with standard error sent to a file; returns what it wrote.
template <class F>
std::string capture_stderr(F f) {
  testsupport::TempDir dir;
  auto path = dir / "err";
  std::fflush(stderr);
  int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  dup2(fileno(file), 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  return testsupport::read_file(path);
}

}  // namespace

TEST(ResultToExit, PrintsTheLongTextOfAnError) {
  int code = -1;
  EXPECT_EQ(capture_stderr([&] { code = app::result_to_exit({}); }), "");
  EXPECT_EQ(code, 0);
  util::Result<void> failed = std::unexpected(util::Error("inner cause").context("Could not do it"));
  EXPECT_EQ(capture_stderr([&] { code = app::result_to_exit(failed); }),
            "vornik-agent: Could not do it: inner cause\n");
  EXPECT_EQ(code, 1);
}
