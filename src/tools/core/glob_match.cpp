#include "tools/core/glob_match.h"

#include <optional>

#include "util/text.h"

namespace tools::glob_match {
namespace {

// Bytes that are not valid UTF-8 become values above the Unicode range, so
// they only ever match "?", "*" and negated classes.
constexpr char32_t kRawByte = 0x110000;

// Decodes one character at s[i], advancing i.
char32_t next_char(std::string_view s, size_t& i) {
  char32_t cp;
  if (size_t n = util::decode_utf8_char(s, i, cp)) {
    i += n;
    return cp;
  }
  return kRawByte + static_cast<unsigned char>(s[i++]);
}

std::string to_utf8(char32_t cp) {
  std::string out;
  if (cp >= kRawByte)
    out += static_cast<char>(cp - kRawByte);
  else
    util::append_utf8(out, cp);
  return out;
}

enum class Tok { Lit, Any, Star, RecPrefix, RecSuffix, RecZeroOrMore, Class, Alt };

struct Token {
  Tok kind;
  char32_t c = 0;  // Lit: the character; Class: index into the classes
  std::vector<std::vector<Token>> alts;
};
using Tokens = std::vector<Token>;

struct Parser {
  std::string_view glob;
  std::u32string chars;
  size_t pos = 0;
  std::optional<char32_t> prev, cur;
  std::vector<Tokens> stack{1};  // [0] the pattern, then the open group's alternatives
  std::vector<CharClass> classes;

  std::string error(std::string_view reason) const {
    return "error parsing glob '" + std::string(glob) + "': " + std::string(reason);
  }
  std::optional<char32_t> bump() {
    prev = cur;
    cur = pos < chars.size() ? std::optional(chars[pos++]) : std::nullopt;
    return cur;
  }
  std::optional<char32_t> peek() const { return pos < chars.size() ? std::optional(chars[pos]) : std::nullopt; }
  void push(Token t) { stack.back().push_back(std::move(t)); }

  std::expected<void, std::string> parse() {
    while (auto c = bump()) {
      switch (*c) {
        case U'?':
          push({Tok::Any});
          break;
        case U'*':
          if (auto r = parse_star(); !r) return r;
          break;
        case U'[':
          if (auto r = parse_class(); !r) return r;
          break;
        case U'{':
          if (stack.size() > 1) return std::unexpected(error("nested alternate groups are not allowed"));
          stack.emplace_back();
          break;
        case U'}': {
          if (stack.size() < 2)
            return std::unexpected(error("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"));
          Token alt{Tok::Alt};
          for (size_t k = 1; k < stack.size(); ++k) alt.alts.push_back(std::move(stack[k]));
          stack.resize(1);
          push(std::move(alt));
          break;
        }
        case U',':
          if (stack.size() <= 1)
            push({Tok::Lit, U','});
          else
            stack.emplace_back();
          break;
        case U'\\': {
          auto e = bump();
          if (!e) return std::unexpected(error("dangling '\\'"));
          push({Tok::Lit, *e});
          break;
        }
        default:
          push({Tok::Lit, *c});
      }
    }
    if (stack.size() > 1)
      return std::unexpected(error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"));
    return {};
  }

  std::expected<void, std::string> parse_star() {
    const auto before = prev;
    if (peek() != U'*') {
      push({Tok::Star});
      return {};
    }
    bump();
    const auto invalid = [&] { return std::unexpected(error("invalid use of **; must be one path component")); };
    if (stack.back().empty()) {
      if (peek() && *peek() != U'/') return invalid();
      push({Tok::RecPrefix});
      bump();
      return {};
    }
    if (before != U'/' && (stack.size() <= 1 || (before != U',' && before != U'{'))) return invalid();
    bool suffix;
    if (!peek()) {
      bump();
      suffix = true;
    } else if ((*peek() == U',' || *peek() == U'}') && stack.size() >= 2) {
      suffix = true;
    } else if (*peek() == U'/') {
      bump();
      suffix = false;
    } else {
      return invalid();
    }
    // The "/" before "**" is folded into the recursive token.
    Token last = std::move(stack.back().back());
    stack.back().pop_back();
    if (last.kind == Tok::RecPrefix || last.kind == Tok::RecSuffix)
      push({last.kind});
    else
      push({suffix ? Tok::RecSuffix : Tok::RecZeroOrMore});
    return {};
  }

  std::expected<void, std::string> parse_class() {
    CharClass cls;
    if (peek() == U'!' || peek() == U'^') {
      bump();
      cls.negated = true;
    }
    bool first = true, in_range = false;
    auto extend = [&](char32_t c) -> std::expected<void, std::string> {
      auto& r = cls.ranges.back();
      r.second = c;
      if (r.second < r.first)
        return std::unexpected(error("invalid range; '" + to_utf8(r.first) + "' > '" + to_utf8(r.second) + "'"));
      return {};
    };
    for (;;) {
      auto c = bump();
      if (!c) return std::unexpected(error("unclosed character class; missing ']'"));
      if (*c == U']') {
        if (!first) break;
        cls.ranges.emplace_back(U']', U']');
      } else if (*c == U'-') {
        if (first) {
          cls.ranges.emplace_back(U'-', U'-');
        } else if (in_range) {
          if (auto r = extend(U'-'); !r) return r;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          if (auto r = extend(*c); !r) return r;
        } else {
          cls.ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range) cls.ranges.emplace_back(U'-', U'-');
    classes.push_back(std::move(cls));
    push({Tok::Class, static_cast<char32_t>(classes.size() - 1)});
    return {};
  }
};

struct Emitter {
  std::vector<Instr>& prog;

  int here() const { return static_cast<int>(prog.size()); }
  void star() {
    int l = here();
    prog.push_back({Instr::Split, 0, l + 1, l + 3});
    prog.push_back({Instr::Any});
    prog.push_back({Instr::Jmp, 0, l});
  }
  void slash() { prog.push_back({Instr::Char, U'/'}); }
  // (?:|.*/) : nothing, or anything ending in "/".
  void empty_or_dir_prefix() {
    int split = here();
    prog.push_back({Instr::Split});
    prog[split].x = here();
    star();
    slash();
    prog[split].y = here();
  }
  void tokens(const Tokens& toks) {
    for (const auto& t : toks) {
      switch (t.kind) {
        case Tok::Lit:
          prog.push_back({Instr::Char, t.c});
          break;
        case Tok::Any:
          prog.push_back({Instr::Any});
          break;
        case Tok::Star:
          star();
          break;
        case Tok::RecPrefix:
          empty_or_dir_prefix();
          break;
        case Tok::RecSuffix:
          slash();
          star();
          break;
        case Tok::RecZeroOrMore:
          slash();
          empty_or_dir_prefix();
          break;
        case Tok::Class:
          prog.push_back({Instr::Class, t.c});
          break;
        case Tok::Alt: {
          std::vector<const Tokens*> branches;
          for (const auto& b : t.alts)
            if (!b.empty()) branches.push_back(&b);
          std::vector<int> jumps;
          for (size_t k = 0; k < branches.size(); ++k) {
            int split = -1;
            if (k + 1 < branches.size()) {
              split = here();
              prog.push_back({Instr::Split, 0, split + 1});
            }
            tokens(*branches[k]);
            if (k + 1 < branches.size()) {
              jumps.push_back(here());
              prog.push_back({Instr::Jmp});
              prog[split].y = here();
            }
          }
          for (int j : jumps) prog[j].x = here();
          break;
        }
      }
    }
  }
};

bool in_class(const CharClass& cls, char32_t c) {
  bool hit = false;
  for (const auto& [lo, hi] : cls.ranges)
    if (c >= lo && c <= hi) {
      hit = true;
      break;
    }
  return hit != cls.negated;
}

struct Scratch {
  std::vector<int> clist, nlist;
  std::vector<uint32_t> mark;
  uint32_t gen = 0;
};

void add_thread(const std::vector<Instr>& prog, Scratch& s, std::vector<int>& list, int pc) {
  if (s.mark[pc] == s.gen) return;
  s.mark[pc] = s.gen;
  const Instr& in = prog[pc];
  if (in.op == Instr::Jmp) {
    add_thread(prog, s, list, in.x);
  } else if (in.op == Instr::Split) {
    add_thread(prog, s, list, in.x);
    add_thread(prog, s, list, in.y);
  } else {
    list.push_back(pc);
  }
}

}  // namespace

std::expected<Pattern, std::string> compile(std::string_view pattern) {
  Parser p{pattern};
  for (size_t i = 0; i < pattern.size();) p.chars.push_back(next_char(pattern, i));
  if (auto r = p.parse(); !r) return std::unexpected(std::move(r.error()));
  Pattern out;
  out.text = std::string(pattern);
  out.classes = std::move(p.classes);
  Emitter e{out.prog};
  const Tokens& toks = p.stack[0];
  if (toks.size() == 1 && toks[0].kind == Tok::RecPrefix)
    e.star();  // "**" (or "**/") alone matches everything
  else
    e.tokens(toks);
  out.prog.push_back({Instr::Match});
  return out;
}

bool matches(const Pattern& pattern, std::string_view path) {
  thread_local Scratch s;
  const auto& prog = pattern.prog;
  if (s.mark.size() < prog.size()) s.mark.assign(prog.size(), 0), s.gen = 0;
  // Generation numbers tell visited states apart per step; reset on wrap.
  if (s.gen > 0xFFFF0000u - path.size()) std::fill(s.mark.begin(), s.mark.end(), 0), s.gen = 0;
  s.clist.clear();
  ++s.gen;
  add_thread(prog, s, s.clist, 0);
  for (size_t i = 0; i < path.size() && !s.clist.empty();) {
    char32_t c = next_char(path, i);
    ++s.gen;
    s.nlist.clear();
    for (int pc : s.clist) {
      const Instr& in = prog[pc];
      bool step = in.op == Instr::Any || (in.op == Instr::Char && in.c == c) ||
                  (in.op == Instr::Class && in_class(pattern.classes[in.c], c));
      if (step) add_thread(prog, s, s.nlist, pc + 1);
    }
    std::swap(s.clist, s.nlist);
  }
  for (int pc : s.clist)
    if (prog[pc].op == Instr::Match) return true;
  return false;
}

}  // namespace tools::glob_match
