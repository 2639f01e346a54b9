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

// The scalar-by-scalar decoder and the lossy decoder agree on every input,
// so the computer-use text walks and the lossy texts replace the same bytes.
TEST(NextScalar, AgreesWithLossyUtf8) {
  const std::string inputs[] = {"plain",
                                "caf\xC3\xA9",
                                "a\xFF"
                                "b",
                                "\xE2\x82",
                                "x\xE2\x82",
                                "\xF0\x9F\x98",
                                "\xF0\x9F\x98\x80",
                                "\xED\xA0\x80",
                                "\xC0\xAF",
                                "\xF4\x90\x80\x80",
                                "\xE0\x80\x80",
                                "\xF0\x9F\x98"
                                "A",
                                std::string("\0", 1)};
  for (const auto& in : inputs) {
    std::string out;
    size_t i = 0, steps = 0;
    while (i < in.size()) {
      util::append_utf8(out, util::next_scalar(in, i));
      ASSERT_LE(++steps, in.size()) << in;  // always advances
    }
    EXPECT_EQ(i, in.size()) << in;
    EXPECT_EQ(out, util::lossy_utf8(in)) << in;
  }
}

TEST(CaseFolding, UnicodeLowerAndAsciiOnlyHelpers) {
  // Full lower-casing: root locale, final sigma, dotted capital I keeps its dot.
  EXPECT_EQ(util::lower("ÀÉÎ Straße ΣΑΣ İ"), "àéî straße σας i\u0307");
  EXPECT_EQ(util::lower("Safari"), "safari");
  EXPECT_EQ(util::lower(""), "");
  // ASCII-only: other bytes stay as they are, invalid UTF-8 included.
  EXPECT_EQ(util::ascii_lower("Content-LENGTH"), "content-length");
  EXPECT_EQ(util::ascii_lower("ÀB\xFF"), "Àb\xFF");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"com.apple.MobileSMS", "COM.APPLE.mobilesms", true},
      {"Authorization", "authorization", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"À", "à", false},  // only ASCII letters fold
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(util::ascii_iequal(c.b, c.a), c.equal) << c.b << " / " << c.a;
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

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(util::hex_value(static_cast<char>(c)), want) << c;
  }
}

TEST(Error, ChainTexts) {
  util::Error e = util::Error("No such file or directory (os error 2)").context("Could not read state file");
  EXPECT_EQ(e.long_text(), "Could not read state file: No such file or directory (os error 2)");
  EXPECT_EQ(e.short_text(), "Could not read state file");
  EXPECT_EQ(util::os_error_text(2), "No such file or directory (os error 2)");
}
