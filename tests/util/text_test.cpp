#include "util/text.h"

#include <gtest/gtest.h>

#include "util/error.h"

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji stays
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three replacements
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Quoted, EscapesLikeADebugForm) {
  EXPECT_EQ(util::quoted("grep"), "\"grep\"");
  EXPECT_EQ(util::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(util::quoted("\t\r\n"), "\"\\t\\r\\n\"");
  EXPECT_EQ(util::quoted(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(util::quoted("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(util::quoted("\xE4\xB8\xAD\xE6\x96\x87"), "\"\xE4\xB8\xAD\xE6\x96\x87\"");  // 中文 stays
  EXPECT_EQ(util::quoted("\xE2\x80\x8B"), "\"\\u{200b}\"");  // zero-width space is a format char
  EXPECT_EQ(util::quoted("a b"), "\"a b\"");
}

TEST(Error, ChainTexts) {
  util::Error e = util::Error("No such file or directory (os error 2)").context("Could not read state file");
  EXPECT_EQ(e.long_text(), "Could not read state file: No such file or directory (os error 2)");
  EXPECT_EQ(e.short_text(), "Could not read state file");
  EXPECT_EQ(util::os_error_text(2), "No such file or directory (os error 2)");
}
