#include "util/log.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/fd.h"
#include "util/text.h"

namespace logging {
namespace {

struct Logger {
  Config config;
  std::function<void(std::string_view)> sink;  // empty: standard output
  Level agent_level = Level::Off;              // the filter's answer for the agent's own events
};

// Installing and writing a line take the lock; choosing whether to log reads
// the installed logger without it.
// A logger is never freed: late detached work may still log through it.
struct Installed {
  std::mutex mu;
  std::atomic<Logger*> logger{nullptr};
  std::atomic<uint8_t> max{static_cast<uint8_t>(Level::Off)};
};

// The process-wide state, built on first use and never freed.
Installed& installed() {
  static auto* i = new Installed;
  return *i;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l = util::ascii_lower(s);
  // Levels may also be given by number, 0 (off) to 5 (trace).
  if (l.size() == 1 && l[0] >= '0' && l[0] <= '5') return static_cast<Level>(l[0] - '0');
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "";
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[35m";
  }
}

void install(Logger* l) {
  std::lock_guard lock(installed().mu);
  for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (l->config.filter.enabled(kAgentTarget, level)) l->agent_level = level;
  }
  installed().max.store(static_cast<uint8_t>(l->config.filter.max_level()), std::memory_order_relaxed);
  installed().logger.store(l, std::memory_order_release);
}

bool enabled_in(const Logger* l, Level level, std::string_view target) {
  if (!l) return false;
  if (target == kAgentTarget) return level != Level::Off && level <= l->agent_level;
  return l->config.filter.enabled(target, level);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Mirrors the usual debug form of a duration: the largest unit with a
  // fractional part, trailing zeros dropped.
  auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  auto fmt = [](unsigned long long whole, unsigned long long frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1'000'000'000ULL) return fmt(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return fmt(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return fmt(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        f.directives.push_back({"", *l});
      } else if (valid_target(d)) {
        f.directives.push_back({std::string(d), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = d.substr(0, eq), level = d.substr(eq + 1);
    auto l = parse_level(level);
    if (!l || !valid_target(target)) return std::nullopt;
    f.directives.push_back({std::string(target), *l});
  }
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // An event no directive speaks for is not logged (an empty filter logs nothing).
  if (!best) return false;
  return level != Level::Off && level <= best->level;
}

Level Filter::max_level() const {
  Level m = Level::Off;
  for (const auto& d : directives) m = std::max(m, d.level);
  return m;
}

Config config_from_env() {
  Config c;
  const char* f = std::getenv(kFilterEnv);
  std::optional<Filter> parsed = f ? Filter::parse(f) : std::nullopt;
  c.filter = parsed ? *parsed : *Filter::parse(kDefaultFilter);
  const char* nc = std::getenv("NO_COLOR");
  c.color = !nc || !*nc || !util::is_valid_utf8(nc);
  return c;
}

void init_logging() {
  {
    std::lock_guard lock(installed().mu);
    if (installed().logger.load(std::memory_order_relaxed)) {
      std::fputs("failed to set global default subscriber\n", stderr);
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(101);
    }
  }
  install(new Logger{config_from_env(), {}});
}

void install_for_test(Config config, std::function<void(std::string_view)> sink) {
  install(new Logger{std::move(config), std::move(sink)});
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<uint8_t>(level) > installed().max.load(std::memory_order_relaxed)) return false;
  return enabled_in(installed().logger.load(std::memory_order_acquire), level, target);
}

namespace {

void append_line(std::string& line, Level level, std::string_view message, std::initializer_list<Field> fields,
                 bool color, bool with_time) {
  if (with_time) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Date and time to the second change once a second: formatted once per
    // second and thread, the microseconds by hand.
    thread_local time_t second = -1;
    thread_local char whole[80];
    if (ts.tv_sec != second) {
      tm t;
      gmtime_r(&ts.tv_sec, &t);
      std::snprintf(whole, sizeof whole, "%04d-%02d-%02dT%02d:%02d:%02d.", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec);
      second = ts.tv_sec;
    }
    char micros[8] = "000000Z";
    for (long us = ts.tv_nsec / 1000, i = 5; i >= 0; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
    if (color) line += "\x1b[2m";
    line += whole;
    line += micros;
    if (color) line += "\x1b[0m";
    line += ' ';
  }
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m\x1b[2m";
    line += '=';
    if (color) line += "\x1b[0m";
    line += f.value;
  }
  line += '\n';
}

}  // namespace

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields, bool color,
                        bool with_time) {
  std::string line;
  line.reserve(96);
  append_line(line, level, message, fields, color, with_time);
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Logger* l = installed().logger.load(std::memory_order_acquire);
  if (!enabled_in(l, level, target)) return;
  // Each thread formats into a buffer of its own.
  thread_local std::string line;
  line.clear();
  append_line(line, level, message, fields, l->config.color, !l->sink);
  {
    // Every line, short or long, under the one lock: a pipe takes a line
    // longer than its buffer in pieces, and a line written meanwhile without
    // the lock would land between them. Uncontended the lock costs far less
    // than the write itself.
    std::lock_guard lock(installed().mu);
    if (l->sink) {
      l->sink(line);
    } else {
      (void)util::write_all(STDOUT_FILENO, line);  // a lost line has nowhere to be reported
    }
  }
  // A huge line's buffer is not kept.
  if (line.capacity() > 4 * PIPE_BUF) std::string().swap(line);
}

}  // namespace logging
