#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Case {
  std::string_view in;
  std::optional<util::AddressFault> fault;
  std::string_view host, port, host_header, target;
};

}  // namespace

TEST(SplitServerAddress, SplitsOrNamesTheFault) {
  using enum util::AddressFault;
  const Case cases[] = {
      {"example.com", {}, "example.com", "443", "example.com", "/"},
      {"example.com:8080/ws?x=1#frag", {}, "example.com", "8080", "example.com:8080", "/ws?x=1"},
      {"example.com?q", {}, "example.com", "443", "example.com", "/?q"},
      {"example.com#only", {}, "example.com", "443", "example.com", "/"},
      {"example.com:", {}, "example.com", "443", "example.com:", "/"},  // empty port: the default
      {"h:0", {}, "h", "0", "h:0", "/"},
      {"h:65535", {}, "h", "65535", "h:65535", "/"},
      {"h:000080", {}, "h", "000080", "h:000080", "/"},  // leading zeros are not digits of the number
      {"h:65536", port},
      {"h:99999", port},
      {"h:100000", port},
      {"h:-1", port},
      {"h:+80", port},
      {"h:8o", port},
      {"user:pw@h:81/p", {}, "h", "81", "h:81", "/p"},
      {"a@b@h/p", {}, "h", "443", "h", "/p"},  // user info ends at the last "@"
      {"user@h:81@evil:82", {}, "evil", "82", "evil:82", "/"},
      {"h/a@b:1", {}, "h", "443", "h", "/a@b:1"},  // "@" in the path is not user info
      {"[::1]:9000/x", {}, "::1", "9000", "[::1]:9000", "/x"},
      {"[::1]", {}, "::1", "443", "[::1]", "/"},
      {"[fe80::1%25eth0]:1", {}, "fe80::1%25eth0", "1", "[fe80::1%25eth0]:1", "/"},
      {"[::1]:65536", port},
      {"[::1", authority},
      {"[::1]x", authority},
      {"[::1]x:80", authority},
      {"", empty_host},
      {":80", empty_host},
      {"user@", empty_host},
      {"user@:80/x", empty_host},
      {"[]:80", empty_host},
      {"/path", empty_host},
  };
  for (const auto& c : cases) {
    auto r = util::split_server_address(c.in, "443");
    if (c.fault) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), *c.fault) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->host_header, c.host_header) << c.in;
    EXPECT_EQ(r->target, c.target) << c.in;
  }
}
