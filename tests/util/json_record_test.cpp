// The strict record reader: its depth limit and how it names a wrong value.
#include "util/json_record.h"

#include <gtest/gtest.h>

namespace jr = util::json_record;

namespace {

std::string error_of(const util::Result<jr::Doc>& r) { return r ? std::string("<ok>") : r.error().long_text(); }

TEST(JsonRecord, NestingIsLimitedLikeTheFrameReader) {
  // The record sits at level 1, so 126 levels inside it are the most.
  std::string deep(util::kMaxJsonDepth - 1, '[');
  deep += std::string(util::kMaxJsonDepth - 1, ']');
  auto ok = jr::parse(R"({"authorization_endpoint":"a","token_endpoint":"t","x":)" + deep + "}");
  ASSERT_TRUE(ok) << error_of(ok);
  constexpr jr::Field kFields[] = {{"authorization_endpoint", jr::Kind::String}, {"token_endpoint", jr::Kind::String}};
  auto fields = jr::read(*ok, "", "Discovery", kFields);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*(*fields)[1].value, "t");

  EXPECT_EQ(error_of(jr::parse(R"({"x":[)" + deep + "]}")), "recursion limit exceeded");
  // 20 KB of "[" used to cost seconds and a gigabyte; now it stops at level 128.
  EXPECT_EQ(error_of(jr::parse(std::string(20 * 1024, '['))), "recursion limit exceeded");
  EXPECT_EQ(error_of(jr::parse(std::string(4 << 20, '['))), "recursion limit exceeded");
}

using util::json;
using util::json_record::describe;
using util::json_record::Style;

// The backend's frames and the `mac:` argument records name a wrong value
// alike but for floats and strings, each as its own reader prints them.
TEST(Describe, BothStylesOfInvalidTypeTexts) {
  struct Case {
    const char* value;
    const char* json_style;
    const char* reader_style;
  } cases[] = {
      {"null", "null", "null"},
      {"true", "boolean `true`", "boolean `true`"},
      {"-7", "integer `-7`", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`", "integer `18446744073709551615`"},
      {"3.0", "floating point `3.0`", "floating point `3.0`"},
      {"1e20", "floating point `1e+20`", "floating point `1e20`"},
      {"0.000001", "floating point `1e-06`", "floating point `1e-6`"},
      {R"("tab\there")", R"(string "tab\there")", R"(string "tab\there")"},
      {R"("\u001b")", R"(string "\u001b")", R"(string "\u{1b}")"},
      {R"("é")", R"(string "é")", R"(string "é")"},
      {"[1]", "sequence", "sequence"},
      {"{}", "map", "map"},
  };
  for (const auto& c : cases) {
    json v = json::parse(c.value);
    EXPECT_EQ(describe(v), c.json_style) << c.value;
    EXPECT_EQ(describe(v, Style::Reader), c.reader_style) << c.value;
  }
}

}  // namespace
