#include "util/json_record.h"

#include <gtest/gtest.h>

namespace {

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
