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

// Every input length up to 64, encoded into a fresh text and appended to a
// longer one: exact length, only alphabet characters, and the way back.
TEST(Base64, EncodesEveryLengthExactly) {
  for (size_t n = 0; n <= 64; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>((i * 37 + n * 11) & 0xff);
    const std::string b64 = encode(plain);
    ASSERT_EQ(b64.size(), (n + 2) / 3 * 4) << "length " << n << ": " << b64;
    EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "length " << n;
    EXPECT_EQ(decode(b64), plain) << "length " << n;
    EXPECT_EQ(decode(b64, Alphabet::Standard), plain) << "length " << n;

    const std::string url = encode(plain, Alphabet::UrlSafeNoPad);
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3) << "length " << n;
    EXPECT_EQ(decode(url, Alphabet::UrlSafeNoPad), plain) << "length " << n;

    std::string appended = "prefix:";
    util::base64::encode_append(appended, plain);
    EXPECT_EQ(appended, "prefix:" + b64) << "length " << n;
  }
}
