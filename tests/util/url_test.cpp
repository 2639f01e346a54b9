#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/support.h"
#include "util/json.h"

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

namespace {

// Inputs whose parse must agree with Node's `new URL()`.
const std::vector<std::string> kInputs = {
    "HTTP://EXAMPLE.com/a/../b",
    "https://example.com",
    "example.com",
    "/just/a/path",
    "http://example.com:80/x",
    "https://example.com:443",
    "https://example.com:0443/x",
    "http://example.com:8080/p?q=1#frag",
    "http://user:pa ss@host/",
    "http://a@b@c/",
    "http://[::1]:3000/",
    "http://[2001:db8:0:0:0:0:2:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://0300.0250.0.1/",
    "http://256.256.256.256/",
    "http://1.2.3.4.5/",
    "http://foo.0x/",
    "http://exa mple.com/",
    "http://bücher.de/",
    "http://EXAMPLE.xn--p1ai/",
    "http://example.com/ä ö?q=ä'#f ä",
    "http:\\\\example.com\\a\\b",
    "  http://example.com/\t\n  ",
    "http://example.com/%2e%2E/x/./y/.",
    "http://example.com:65536/",
    "http://example.com:8a/",
    "http://example.com:/x",
    "http://",
    "http://user@/",
    "http:///x",
    "http:example.com/x",
    "http://a..b/",
    "http://%41.com/",
    "http://ex%00ample.com/",
    "http://example.com/a b{}`^|\"<>",
    "https://example.com/?a=<b>&c='d'\"",
    "ftp://example.com/file",
    "FTP://x",
    "ws://example.com/",
    "wss://[::1]/",
    "file:///etc/passwd",
    "data:text/plain,hi",
    "mailto:a@b.c",
    "javascript:alert(1)",
    "1http://x",
};

}  // namespace

TEST(Url, AgreesWithNode) {
  auto probe = testsupport::run_program({"node", "--version"}, {}, 30);
  if (probe.exit_code != 0) GTEST_SKIP() << "node is not installed";
  const char* script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
      "const out=JSON.parse(s).map(i=>{try{const u=new URL(i);return {href:u.href,protocol:u.protocol}}"
      "catch(e){return null}});process.stdout.write(JSON.stringify(out))})";
  auto r = testsupport::run_program({"node", "-e", script}, {}, 30, util::dump(nlohmann::json(kInputs)));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto node = nlohmann::json::parse(r.out);
  ASSERT_EQ(node.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    auto ours = util::parse_url(kInputs[i]);
    auto& theirs = node[i];
    if (theirs.is_null()) {
      EXPECT_FALSE(ours) << kInputs[i] << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours) << kInputs[i] << ": " << ours.error();
    EXPECT_EQ(ours->scheme + ":", theirs["protocol"]) << kInputs[i];
    if (ours->full) EXPECT_EQ(ours->href(), theirs["href"]) << kInputs[i];
  }
}

TEST(Url, MessagesAndWireForm) {
  EXPECT_EQ(util::parse_url("example.com").error(), "relative URL without a base");
  EXPECT_EQ(util::parse_url("http://").error(), "empty host");
  EXPECT_EQ(util::parse_url("http://x:99999/").error(), "invalid port number");
  EXPECT_EQ(util::parse_url("http://1.2.3.256/").error(), "invalid IPv4 address");
  EXPECT_EQ(util::parse_url("http://[::g]/").error(), "invalid IPv6 address");
  EXPECT_EQ(util::parse_url("http://a<b/").error(), "invalid domain character");
  auto u = util::parse_url("HTTP://Example.COM:8080/a/../b?x#y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->without_fragment(), "http://example.com:8080/b?x");
  EXPECT_EQ(util::parse_url("data:,x")->scheme, "data");
  EXPECT_FALSE(util::parse_url("data:,x")->full);
}

TEST(FormDecode, EscapesBecomeBytesAndBrokenOnesStay) {
  struct Row {
    std::string_view in, form;
  };
  const Row rows[] = {
      {"a%20b", "a b"},
      {"a+b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"%e4%bd%a0", "\xe4\xbd\xa0"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(util::form_decode(r.in), r.form) << r.in;
}

TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(util::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(util::percent_encode(" +/?&=%#:@"), "%20%2B%2F%3F%26%3D%25%23%3A%40");
  EXPECT_EQ(util::percent_encode("é\x01\xff"), "%C3%A9%01%FF");
  EXPECT_EQ(util::percent_encode(std::string_view("\0\x7f", 2)), "%00%7F");
  // Every byte comes back from the escapes it was given.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string encoded = util::percent_encode(all);
  EXPECT_EQ(util::form_decode(encoded), all);
  EXPECT_EQ(encoded.size(), 66u + (256 - 66) * 3) << "66 unreserved bytes stand for themselves";
}
