// The strict record reader: its depth limit.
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

}  // namespace
