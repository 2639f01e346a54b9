#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using logging::Filter;
using logging::Level;

TEST(LogFilter, DirectivesDecideByLongestTarget) {
  auto f = Filter::parse("vornik_agent=info,warn");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("vornik_agent", Level::Info));
  EXPECT_TRUE(f->enabled("vornik_agent::ws_client", Level::Info));
  EXPECT_FALSE(f->enabled("vornik_agent", Level::Debug));
  EXPECT_FALSE(f->enabled("hyper", Level::Info));
  EXPECT_TRUE(f->enabled("hyper", Level::Warn));

  auto d = Filter::parse("debug");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->enabled("vornik_agent", Level::Debug));
  auto t = Filter::parse("vornik_agent");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->enabled("vornik_agent", Level::Trace));
  EXPECT_FALSE(t->enabled("other", Level::Warn));
  auto off = Filter::parse("vornik_agent=off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled("vornik_agent", Level::Error));
}

TEST(LogFilter, UnparsableTextsAreRejected) {
  for (const char* bad : {"vornik_agent=loud", "=info", "a b=info", "vornik_agent=info=warn"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogLine, FieldsAndColour) {
  std::string plain =
      logging::format_line(Level::Info, "Reconnecting", {{"delay", std::chrono::seconds(2)}}, false, false);
  EXPECT_EQ(plain, " INFO Reconnecting delay=2s\n");
  std::string coloured = logging::format_line(Level::Warn, "x", {{"n", 3}}, true, false);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogLine, DurationsReadLikeDebugForms) {
  using namespace std::chrono;
  EXPECT_EQ(logging::format_duration(seconds(1)), "1s");
  EXPECT_EQ(logging::format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(logging::format_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(logging::format_duration(seconds(60)), "60s");
}

TEST(Logger, SinkSeesOnlyEnabledEvents) {
  std::vector<std::string> lines;
  logging::install_for_test({*Filter::parse("vornik_agent=info,warn"), false},
                            [&](std::string_view l) { lines.emplace_back(l); });
  logging::info("kept", {{"tool", "echo"}});
  logging::debug("dropped");
  logging::event(Level::Info, "some_library", "dropped too", {});
  logging::event(Level::Warn, "some_library", "library warning", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " INFO kept tool=echo\n");
  EXPECT_EQ(lines[1], " WARN library warning\n");
}

TEST(LogFilter, EventsNoDirectiveCoversAreDropped) {
  auto only_agent = Filter::parse("vornik_agent=info");
  ASSERT_TRUE(only_agent);
  EXPECT_FALSE(only_agent->enabled("some_library", Level::Error));
  auto empty = Filter::parse("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled("vornik_agent", Level::Error));
  EXPECT_EQ(empty->max_level(), Level::Off);
  auto numeric = Filter::parse("vornik_agent=4,1");
  ASSERT_TRUE(numeric);
  EXPECT_TRUE(numeric->enabled("vornik_agent::ws_client", Level::Debug));
  EXPECT_FALSE(numeric->enabled("vornik_agent", Level::Trace));
  EXPECT_TRUE(numeric->enabled("hyper", Level::Error));
  EXPECT_FALSE(numeric->enabled("hyper", Level::Warn));
  auto upper = Filter::parse("VORNIK_AGENT=WARN");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->enabled("vornik_agent", Level::Warn));  // targets are case-sensitive
}

TEST(LogConfig, EnvironmentDecidesFilterAndColour) {
  struct Case {
    const char* filter;    // null: unset
    const char* no_color;  // null: unset
    bool agent_debug;
    bool library_warn;
    bool color;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, true, true},
      {"vornik_agent=debug", "", true, false, true},
      {"vornik_agent=loud", "1", false, true, false},  // bad filter: the default, silently
      {"debug", "\xff", true, true, true},             // NO_COLOR not UTF-8 leaves colour on
      {"", "0", false, false, false},
  };
  for (const auto& c : cases) {
    if (c.filter)
      setenv("VORNIK_LOG", c.filter, 1);
    else
      unsetenv("VORNIK_LOG");
    if (c.no_color)
      setenv("NO_COLOR", c.no_color, 1);
    else
      unsetenv("NO_COLOR");
    auto cfg = logging::config_from_env();
    std::string label = std::string(c.filter ? c.filter : "<unset>") + " / " + (c.no_color ? c.no_color : "<unset>");
    EXPECT_EQ(cfg.filter.enabled("vornik_agent::ws_client", Level::Debug), c.agent_debug) << label;
    EXPECT_EQ(cfg.filter.enabled("hyper", Level::Warn), c.library_warn) << label;
    EXPECT_EQ(cfg.color, c.color) << label;
  }
  unsetenv("VORNIK_LOG");
  unsetenv("NO_COLOR");
}

TEST(LogLine, FieldsKeepTheirOrderAndValues) {
  std::string line = logging::format_line(
      Level::Warn, "WS session error",
      {{"error", "WS connect failed"}, {"count", 3}, {"ok", false}, {"delay", std::chrono::milliseconds(60000)}}, false,
      false);
  EXPECT_EQ(line, " WARN WS session error error=WS connect failed count=3 ok=false delay=60s\n");
  std::string timed = logging::format_line(Level::Info, "m", {}, false, true);
  // 2024-01-02T03:04:05.123456Z  INFO m
  ASSERT_EQ(timed.size(), 36u);
  EXPECT_EQ(timed.substr(27), "  INFO m\n");
  EXPECT_EQ(timed[10], 'T');
  EXPECT_EQ(logging::format_line(Level::Info, "m", {{"k", "v"}}, true, false),
            "\x1b[32m INFO\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

TEST(Logger, AgentEventsFollowTheFilterForEveryLevel) {
  for (const char* text : {"vornik_agent=info,warn", "debug", "vornik_agent=off", "vornik_agent", "warn",
                           "vornik=trace,vornik_agent=error", "vornik_agent::ws_client=trace,info", "other=trace"}) {
    auto f = Filter::parse(text);
    ASSERT_TRUE(f) << text;
    std::vector<std::string> lines;
    logging::install_for_test({*f, false}, [&](std::string_view l) { lines.emplace_back(l); });
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      EXPECT_EQ(logging::enabled(l), f->enabled(logging::kAgentTarget, l)) << text << " " << int(l);
      lines.clear();
      logging::event(l, logging::kAgentTarget, "m", {});
      EXPECT_EQ(lines.size(), f->enabled(logging::kAgentTarget, l) ? 1u : 0u) << text << " " << int(l);
    }
  }
}

TEST(LogLine, FieldCopiesKeepTheirOwnFormattedValues) {
  std::string text = "view";
  logging::Field a("n", 12345678901234LL), b("s", text), d("d", std::chrono::milliseconds(1500));
  logging::Field ca(a), cb(b), cd(d);
  a.owned = "changed";
  EXPECT_EQ(ca.value, "12345678901234");
  EXPECT_EQ(cb.value.data(), text.data());
  EXPECT_EQ(cd.value, "1.5s");
}

// Threads log at once straight to standard output (here a pipe): every line
// arrives whole, each thread's lines in its order. Lines far longer than the
// pipe's buffer go in pieces, and short lines written meanwhile must not land
// between them.
TEST(Logger, LinesFromManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  logging::install_for_test({*Filter::parse("info"), false}, {});
  struct Writer {
    size_t pad;
    int lines;
  };
  // Short lines, lines just over PIPE_BUF, and 200 KB lines.
  const std::vector<Writer> kWriters = {{40, 3000},  {540, 3000},   {2540, 3000},
                                        {5000, 800}, {200'000, 60}, {200'000, 60}};
  auto pad_of = [&](size_t t) { return std::string(kWriters[t].pad, static_cast<char>('a' + t)); };
  std::vector<std::thread> writers;
  for (size_t t = 0; t < kWriters.size(); ++t) {
    writers.emplace_back([&, t] {
      std::string pad = pad_of(t);
      for (int i = 0; i < kWriters[t].lines; ++i) logging::info("line", {{"t", t}, {"i", i}, {"pad", pad}});
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  std::map<size_t, int> next;
  size_t lines = 0, broken = 0, out_of_order = 0;
  for (size_t at = 0; at < got.size();) {
    size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(got.data() + at, nl - at);
    at = nl + 1;
    ++lines;
    size_t tp = line.find(" t="), ip = line.find(" i="), pp = line.find(" pad=");
    if (tp == std::string::npos || ip == std::string::npos || pp == std::string::npos) {
      ++broken;
      continue;
    }
    size_t t = std::stoul(std::string(line.substr(tp + 3, ip - tp - 3)));
    if (t >= kWriters.size() || line.substr(pp + 5) != pad_of(t)) {
      ++broken;
      continue;
    }
    int i = std::stoi(std::string(line.substr(ip + 3, pp - ip - 3)));
    out_of_order += i != next[t];
    next[t] = i + 1;
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(out_of_order, 0u);
  size_t want = 0;
  for (const auto& w : kWriters) want += static_cast<size_t>(w.lines);
  EXPECT_EQ(lines, want);
}
