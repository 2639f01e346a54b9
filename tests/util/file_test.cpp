#include "util/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/support.h"

TEST(ReadFile, WholeBytesOrTheCause) {
  testsupport::TempDir dir;
  // Past one read's buffer, with NUL and high bytes.
  std::string big(200000, 'a');
  big[7] = '\0';
  big[big.size() - 1] = '\xFF';
  testsupport::write_file(dir / "big", big);
  testsupport::write_file(dir / "empty", "");

  EXPECT_EQ(util::read_file_or_errno(dir / "big"), big);
  EXPECT_EQ(util::read_file(dir / "big"), big);
  EXPECT_EQ(util::read_file_or_errno(dir / "empty"), "");
  EXPECT_EQ(util::read_file(dir / "empty"), "");

  EXPECT_EQ(util::read_file_or_errno(dir / "missing").error(), ENOENT);
  EXPECT_EQ(util::read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(util::read_file_or_errno(dir.path).error(), EISDIR);
  EXPECT_EQ(util::read_file(dir.path), std::nullopt);
}
