// The one glob matcher of the tools: the "glob" tool and the sensitive-file
// list both use it. POSIX fnmatch/glob do not fit: they lack braces and this
// meaning of "**".
//
// Semantics: the pattern must match the whole path, case-sensitively.
// "*" matches any run of characters, "/" included; "?" one character;
// "**" must be a whole component: a leading "**/" matches nothing or any
// prefix ending in "/", "/**/" matches "/" or "/.../", a trailing "/**"
// matches "/" followed by anything, and "**" alone matches everything.
// "[...]" classes ("!" or "^" negates, "a-z" ranges, a leading "]" or "-"
// is literal), "{a,b}" alternatives (not nested; empty alternatives drop
// out), and "\" escapes the next character.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The folder is tools/core/, the namespace tools::glob_match: the tools' basics keep their short names.
namespace tools::glob_match {

struct Instr {
  enum Op : unsigned char { Char, Any, Class, Split, Jmp, Match } op;
  char32_t c = 0;  // Char: the character; Class: index into classes
  int x = 0, y = 0;
};

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// A compiled pattern: a small NFA run in one pass over the path.
struct Pattern {
  std::string text;
  std::vector<Instr> prog;
  std::vector<CharClass> classes;
};

// The pattern, or the text "error parsing glob '<pattern>': <reason>".
std::expected<Pattern, std::string> compile(std::string_view pattern);

// True when `path` (bytes; invalid UTF-8 allowed) matches the whole pattern.
bool matches(const Pattern& pattern, std::string_view path);

}  // namespace tools::glob_match
