#include "tools/handlers/url.h"

#include <gtest/gtest.h>

#include "support/support.h"
#include "util/json.h"

namespace url = tools::handlers::url;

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
    auto ours = url::parse(kInputs[i]);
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
  EXPECT_EQ(url::parse("example.com").error(), "relative URL without a base");
  EXPECT_EQ(url::parse("http://").error(), "empty host");
  EXPECT_EQ(url::parse("http://x:99999/").error(), "invalid port number");
  EXPECT_EQ(url::parse("http://1.2.3.256/").error(), "invalid IPv4 address");
  EXPECT_EQ(url::parse("http://[::g]/").error(), "invalid IPv6 address");
  EXPECT_EQ(url::parse("http://a<b/").error(), "invalid domain character");
  auto u = url::parse("HTTP://Example.COM:8080/a/../b?x#y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->without_fragment(), "http://example.com:8080/b?x");
  EXPECT_EQ(url::parse("data:,x")->scheme, "data");
  EXPECT_FALSE(url::parse("data:,x")->full);
}
