#include "util/base64.h"

#include <gtest/gtest.h>

using util::base64::Alphabet;
using util::base64::decode;
using util::base64::encode;

TEST(Base64, RoundTripsInBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, b64] : cases) {
    EXPECT_EQ(encode(plain), b64);
    EXPECT_EQ(decode(b64), plain) << b64;
  }
  EXPECT_EQ(encode("\xfb\xff", Alphabet::UrlSafeNoPad), "-_8");
  EXPECT_EQ(decode("-_8", Alphabet::UrlSafeNoPad), "\xfb\xff");
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9v!", "Zm 9v", "-_8=", "====", "Zg==Zg=="})
    EXPECT_FALSE(decode(bad)) << bad;
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh"}) EXPECT_FALSE(decode(bad, Alphabet::UrlSafeNoPad)) << bad;
}
