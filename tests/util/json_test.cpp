// The bounded reader used for JSON from outside: depth and value count.
#include "util/json.h"

#include <gtest/gtest.h>

namespace {

std::string nested(size_t depth, char open = '[', std::string_view inner = "1") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open == '[' ? "[" : "{\"k\":";
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += open == '[' ? ']' : '}';
  return out;
}

TEST(ParseBounded, ParsesLikeTheLibraryUpToTheLimitAndRefusesDeeper) {
  for (std::string_view text : {R"({"a":[1,2,{"b":null}],"c":"\u00e9"})", "1", "\"x\"", "[]", "{}", " [1] "}) {
    EXPECT_EQ(util::parse_bounded(text), util::json::parse(text)) << text;
  }
  for (std::string_view text : {"", "[1", "[1]]", "{\"a\"}", "nul", "[1] x", "{\"a\":1,}"}) {
    EXPECT_TRUE(util::parse_bounded(text).is_discarded()) << text;
  }
  // The library stops at a NUL byte as at the end of the input: a raw NUL
  // anywhere is refused, also where the library would have read a value.
  using namespace std::string_view_literals;
  for (std::string_view text : {"1\0}"sv, "null\0xx"sv, "[1]\0"sv, "\0"sv, "[\"a\0b\"]"sv, "{\"a\":1}\0 "sv}) {
    EXPECT_TRUE(util::parse_bounded(text).is_discarded()) << text.size();
  }
  for (char open : {'[', '{'}) {
    auto at_limit = util::parse_bounded(nested(util::kMaxJsonDepth, open));
    ASSERT_FALSE(at_limit.is_discarded()) << open;
    EXPECT_EQ(util::dump(at_limit), nested(util::kMaxJsonDepth, open));
    EXPECT_TRUE(util::parse_bounded(nested(util::kMaxJsonDepth + 1, open)).is_discarded()) << open;
    // Far deeper than the stack could take when written out again.
    EXPECT_TRUE(util::parse_bounded(nested(100000, open)).is_discarded()) << open;
  }
  // Depth counts open containers, not all of them: many siblings are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(100);
  wide += "]";
  EXPECT_EQ(util::parse_bounded(wide).size(), 1000u);
  // Brackets inside strings are text.
  EXPECT_EQ(util::parse_bounded("[\"" + std::string(100000, '[') + "\"]")[0].get_ref<const std::string&>().size(),
            100000u);
  EXPECT_EQ(util::parse_bounded(nested(3), 3), util::json::parse(nested(3)));
  EXPECT_TRUE(util::parse_bounded(nested(4), 3).is_discarded());
}

TEST(ParseBounded, BuildsNoMoreValuesThanTheLimit) {
  // Every value counts, arrays and objects and the outermost one included;
  // keys do not, and a repeated key's earlier value was built too.
  struct Case {
    std::string_view text;
    size_t values;
  };
  for (const auto& c : std::vector<Case>{{"1", 1},
                                         {"\"x\"", 1},
                                         {"[]", 1},
                                         {"{}", 1},
                                         {"[1,2,3]", 4},
                                         {"[{},{},{}]", 4},
                                         {"[[[]]]", 3},
                                         {R"({"a":{},"b":{}})", 3},
                                         {R"({"a":1,"b":[true,null,1.5,"s"]})", 7},
                                         {R"({"a":1,"a":2})", 3},
                                         {R"({"t":"move","x":0.5,"y":0.5})", 4}}) {
    EXPECT_EQ(util::parse_bounded(c.text, util::kMaxJsonDepth, c.values), util::json::parse(c.text)) << c.text;
    EXPECT_TRUE(util::parse_bounded(c.text, util::kMaxJsonDepth, c.values - 1).is_discarded()) << c.text;
  }
  // The default holds: exactly that many values parse, one more does not.
  auto zeros = [](size_t values) {
    std::string text = "[0";
    for (size_t i = 2; i < values; ++i) text += ",0";
    return text + "]";
  };
  EXPECT_EQ(util::parse_bounded(zeros(util::kMaxJsonValues)).size(), util::kMaxJsonValues - 1);
  EXPECT_TRUE(util::parse_bounded(zeros(util::kMaxJsonValues + 1)).is_discarded());
  // 15 MB of empty objects, five million values: half a gigabyte once built.
  std::string wide = "[{}";
  for (int i = 1; i < 5'000'000; ++i) wide += ",{}";
  wide += "]";
  EXPECT_TRUE(util::parse_bounded(wide).is_discarded());
  // The depth bound still applies within the count.
  EXPECT_TRUE(util::parse_bounded("[[[1]]]", 2, 100).is_discarded());
}

TEST(JsonDump, AppendingWritesWhatDumpWrites) {
  std::vector<std::string> texts = {"",
                                    "plain text /path?q=1",
                                    "quote \" and \\ backslash",
                                    "tab\tnl\n\x01\x1f\x7f",
                                    "中文 ✓",
                                    "bad \xff\xfe utf-8",
                                    "cut \xe5\xb7",
                                    std::string("nul\0in", 6)};
  for (const auto& t : texts) {
    std::string out = "prefix:";
    util::append_json_string(out, t);
    EXPECT_EQ(out, "prefix:" + util::dump(util::json(t))) << t;
  }
  util::json v = {{"z", {1, 2.5, nullptr, true}}, {"a", "中\x01\xff"}, {"m", util::json::object()}};
  std::string out = "x";
  util::dump_append(out, v);
  EXPECT_EQ(out, "x" + util::dump(v));
}

}  // namespace
