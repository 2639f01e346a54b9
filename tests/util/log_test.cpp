#include "util/log.h"

#include <gtest/gtest.h>

#include <chrono>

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
  std::string plain = logging::format_line(Level::Info, "Reconnecting", {{"delay", std::chrono::seconds(2)}}, false,
                                           false);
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
