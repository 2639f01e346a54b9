#include "tools/core/glob_match.h"

#include <gtest/gtest.h>

namespace {

using tools::glob_match::compile;
using tools::glob_match::matches;

struct Row {
  const char* pattern;
  const char* path;
  bool match;
};

// One table for the tool's patterns and the sensitive-file globs alike.
const Row kRows[] = {
    // "*" and "?" cross "/"
    {"*.txt", "notes.txt", true},
    {"*.txt", "src/notes.txt", true},
    {"*.txt", "notes.txt.bak", false},
    {"src/*", "src/a/b.cpp", true},
    {"?.c", "a.c", true},
    {"?.c", "ab.c", false},
    {"a?b", "a/b", true},
    {"a?b", "aéb", true},
    {"", "", true},
    {"", "a", false},
    // case-sensitive, whole path
    {"Makefile", "makefile", false},
    {"a", "ba", false},
    // "**" as a whole component
    {"**", "", true},
    {"**", "a/b/c", true},
    {"**/", "x/y", true},
    {"**/*.cpp", "main.cpp", true},
    {"**/*.cpp", "src/tools/mod.cpp", true},
    {"**/*.cpp", "/abs/x.cpp", true},
    {"**/a", "/a", true},
    {"**/a", "ba", false},
    {"src/**", "src/", true},
    {"src/**", "src/a/b", true},
    {"src/**", "src", false},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "ab", false},
    {"a/**/b", "a/xb", false},
    {"**/**/x", "x", true},
    // classes
    {"[abc].rs", "b.rs", true},
    {"[a-c]x", "dx", false},
    {"[!a-c]x", "dx", true},
    {"[^a-c]x", "ax", false},
    {"[]]", "]", true},
    {"[-a]", "-", true},
    {"[a-]", "-", true},
    {"[!/]", "/", false},
    {"[é]", "é", true},
    // alternatives and escapes
    {"*.{rs,cpp}", "x.cpp", true},
    {"*.{rs,cpp}", "x.h", false},
    {"{src,lib}/**", "lib/a", true},
    {"a{,b}", "a", false},  // empty alternatives drop out
    {"a{,b}", "ab", true},
    {"a,b", "a,b", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"[{]x[}]", "{x}", true},
    // the sensitive-file globs
    {".env", ".env", true},
    {".env", "src/.env", false},
    {".env.*", ".env.local", true},
    {".env.*", ".envrc", false},
    {"**/.env", "config/.env", true},
    {"**/.env.*", "config/.env.production", true},
    {"**/.git/config", "sub/.git/config", true},
    {"**/.ssh/**", ".ssh/id_rsa", true},
    {"**/.ssh/**", ".ssh", false},
    {"**/credentials.json", "a/b/credentials.json", true},
    {"**/*.pem", "deploy/server.pem", true},
    {"**/*.pem", "dir.pem/notes.txt", false},
    {"**/id_ed25519*", "id_ed25519.pub", true},
    {"**/.aws/credentials", ".aws/credentials", true},
    {"**/.netrc", ".netrcx", false},
};

TEST(GlobMatch, PatternTable) {
  for (const auto& r : kRows) {
    auto p = compile(r.pattern);
    ASSERT_TRUE(p) << r.pattern << ": " << p.error();
    EXPECT_EQ(matches(*p, r.path), r.match) << "pattern " << r.pattern << " path " << r.path;
  }
}

TEST(GlobMatch, InvalidUtf8PathsMatchWildcardsOnly) {
  auto star = compile("a*b");
  EXPECT_TRUE(matches(*star,
                      "a\xff\xfe"
                      "b"));
  auto q = compile("a?b");
  EXPECT_TRUE(matches(*q,
                      "a\xff"
                      "b"));
  EXPECT_FALSE(matches(*q,
                       "a\xff\xfe"
                       "b"));
  auto neg = compile("[!x]");
  EXPECT_TRUE(matches(*neg, "\xc3"));
}

TEST(GlobMatch, ManyStarsStayLinear) {
  auto p = compile("*a*a*a*a*a*a*a*a*a*a*b");
  std::string path(5000, 'a');
  EXPECT_FALSE(matches(*p, path));
  EXPECT_TRUE(matches(*p, path + "b"));
}

TEST(GlobMatch, ErrorTexts) {
  struct Bad {
    const char* pattern;
    const char* reason;
  };
  const Bad bad[] = {
      {"a**", "invalid use of **; must be one path component"},
      {"**a", "invalid use of **; must be one path component"},
      {"a/**b", "invalid use of **; must be one path component"},
      {"a/***", "invalid use of **; must be one path component"},
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"a\\", "dangling '\\'"},
  };
  for (const auto& b : bad) {
    auto p = compile(b.pattern);
    ASSERT_FALSE(p) << b.pattern;
    EXPECT_EQ(p.error(), std::string("error parsing glob '") + b.pattern + "': " + b.reason);
  }
}

}  // namespace
