#include "tools/cua/cgevent.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/sim/sim_ax.h"
#include "platform/sim/sim_events.h"
#include "support/sim_mac.h"

namespace {

namespace cg = tools::cua::cgevent;
namespace sim = platform::sim;
namespace ev = platform::events;
using nlohmann::json;

class CgEvent : public ::testing::Test {
 protected:
  testsupport::SimMac mac{json{{"cursor", {5, 6}}}};

  void TearDown() override { EXPECT_EQ(sim::live_event_objects(), 0); }
};

std::string units_of(const sim::PostedEvent& e) {
  std::string out;
  for (char16_t u : e.units) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

TEST_F(CgEvent, KeyToTheHidTapKeepsTheSourcesFlags) {
  ASSERT_TRUE(cg::key(0x24, 0, std::nullopt));
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(posted[i].seq, i + 1);
    EXPECT_FALSE(posted[i].pid);
    EXPECT_EQ(posted[i].type, i == 0 ? ev::kKeyDown : ev::kKeyUp);
    EXPECT_EQ(*posted[i].keycode, 36);
    EXPECT_EQ(*posted[i].down, i == 0);
    EXPECT_FALSE(posted[i].flags) << "flags 0 must leave the source's flags";
    EXPECT_FALSE(posted[i].click_state);
    EXPECT_EQ(posted[i].source, ev::SourceState::CombinedSession);
    EXPECT_TRUE(posted[i].units.empty());
  }
}

TEST_F(CgEvent, KeyToAProcessCarriesTheFlags) {
  ASSERT_TRUE(cg::key(0x24, cg::kFlagCommand, 1234));
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& e : posted) {
    EXPECT_EQ(e.pid, 1234);
    EXPECT_EQ(e.flags, cg::kFlagCommand);
  }
  EXPECT_EQ(posted[0].type, ev::kKeyDown);
  EXPECT_EQ(posted[1].type, ev::kKeyUp);
}

TEST_F(CgEvent, ClicksPerButtonMoveThePointer) {
  struct Row {
    cg::MouseButton::Value b;
    uint32_t down, up, number;
  };
  for (auto [b, down, up, number] : std::vector<Row>{
           {cg::MouseButton::Left, 1, 2, 0}, {cg::MouseButton::Right, 3, 4, 1}, {cg::MouseButton::Center, 25, 26, 2}}) {
    sim::clear_posted_events();
    ASSERT_TRUE(cg::click(cg::MouseButton{b}, number == 1 ? std::optional<int32_t>(77) : std::nullopt, 10.5, 20));
    auto posted = sim::posted_events();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].type, down);
    EXPECT_EQ(posted[1].type, up);
    for (const auto& e : posted) {
      EXPECT_EQ(e.button, number);
      EXPECT_EQ(e.x, 10.5);
      EXPECT_EQ(e.y, 20);
      EXPECT_FALSE(e.click_state) << "no click count is set";
      EXPECT_FALSE(e.flags);
      EXPECT_EQ(e.pid, number == 1 ? std::optional<int32_t>(77) : std::nullopt);
    }
    EXPECT_EQ(sim::pointer().x, 10.5);
    EXPECT_EQ(sim::pointer().y, 20);
  }
}

TEST_F(CgEvent, TypeTextOnePairPerScalarWithSurrogates) {
  ASSERT_TRUE(cg::type_text("\u00e9\U0001F600", 42));
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(units_of(posted[0]), "00E9 ");
  EXPECT_EQ(units_of(posted[1]), "00E9 ");
  EXPECT_EQ(units_of(posted[2]), "D83D DE00 ");
  EXPECT_EQ(units_of(posted[3]), "D83D DE00 ");
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].type, i % 2 == 0 ? ev::kKeyDown : ev::kKeyUp);
    EXPECT_EQ(*posted[i].keycode, 0);
    EXPECT_EQ(posted[i].pid, 42);
    EXPECT_FALSE(posted[i].flags);
  }

  sim::clear_posted_events();
  std::string chinese = "你好，世界！";  // full-width comma and exclamation mark
  ASSERT_TRUE(cg::type_text(chinese, std::nullopt));
  posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 12u);
  std::u16string typed;
  for (size_t i = 0; i < posted.size(); i += 2) typed += posted[i].units;
  EXPECT_EQ(typed, u"你好，世界！");
}

TEST_F(CgEvent, EmptyTextMakesNoSource) {
  sim::fail_event_sources(true);
  EXPECT_TRUE(cg::type_text("", 1));
  EXPECT_TRUE(sim::posted_events().empty());
}

TEST_F(CgEvent, SourceFailurePostsNothing) {
  sim::fail_event_sources(true);
  std::string text = "failed to create CGEventSource (low memory or sandboxed?)";
  EXPECT_EQ(cg::key(1, 0, std::nullopt).error().text(), text);
  EXPECT_EQ(cg::click(cg::MouseButton{}, std::nullopt, 1, 1).error().text(), text);
  EXPECT_EQ(cg::type_text("a", std::nullopt).error().text(), text);
  EXPECT_TRUE(sim::posted_events().empty());
  EXPECT_EQ(sim::live_event_objects(), 0);
}

TEST_F(CgEvent, KeyAndClickPostAllOrNothing) {
  std::string text = "failed to create CGEvent";
  for (int64_t allowed : {0, 1}) {
    sim::fail_events_after(allowed);
    EXPECT_EQ(cg::key(1, cg::kFlagShift, 9).error().text(), text);
    sim::fail_events_after(allowed);
    EXPECT_EQ(cg::click(cg::MouseButton{}, 9, 1, 1).error().text(), text);
    EXPECT_TRUE(sim::posted_events().empty()) << allowed;
    EXPECT_EQ(sim::live_event_objects(), 0);
  }
}

TEST_F(CgEvent, TypeTextStopsAtTheFailingCharacter) {
  // "a" takes two events, "b" gets its down event and fails on its up event.
  sim::fail_events_after(3);
  auto r = cg::type_text("abc", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to create CGEvent");
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].units, u"a");
  EXPECT_EQ(posted[1].units, u"a");
  EXPECT_EQ(sim::live_event_objects(), 0);
}

TEST_F(CgEvent, LinesInTheWorldsLogFile) {
  auto log = mac.dir / "events.jsonl";
  mac.set(json{{"events", {{"log", log.string()}}}, {"cursor", {100, 200}}});
  ASSERT_TRUE(cg::key(0, cg::kFlagCommand | cg::kFlagShift, std::nullopt));
  ASSERT_TRUE(cg::type_text("\U0001F600", 3));
  ASSERT_TRUE(cg::click(cg::MouseButton{cg::MouseButton::Right}, std::nullopt, 1.5, 2));
  std::istringstream in(testsupport::read_file(log));
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["seq"], 1);
  EXPECT_EQ(lines[0]["to"], "hid");
  EXPECT_EQ(lines[0]["type"], "keyDown");
  EXPECT_EQ(lines[0]["key"], 0);
  EXPECT_EQ(lines[0]["down"], true);
  EXPECT_EQ(lines[0]["flags"], 0x120000);
  EXPECT_EQ(lines[0]["x"], 100.0);
  EXPECT_TRUE(lines[0]["click_state"].is_null());
  EXPECT_EQ(lines[1]["down"], false);
  EXPECT_EQ(lines[2]["to"], 3);
  EXPECT_EQ(lines[2]["units"], json::parse("[55357, 56832]"));
  EXPECT_EQ(lines[2]["text"], "\U0001F600");
  EXPECT_TRUE(lines[2]["flags"].is_null());
  EXPECT_EQ(lines[4]["type"], "rightMouseDown");
  EXPECT_EQ(lines[4]["button"], 1);
  EXPECT_EQ(lines[5]["type"], "rightMouseUp");
  EXPECT_EQ(lines[5]["x"], 1.5);
  EXPECT_EQ(lines[5]["seq"], 6);
  EXPECT_GT(lines[5]["time_ms"].get<int64_t>(), 1'600'000'000'000);
}

TEST_F(CgEvent, RawSeamScrollNullEventsAndClickState) {
  auto src = ev::source_create(ev::SourceState::HIDSystem);
  ASSERT_TRUE(src);
  auto null_event = ev::create(src);
  EXPECT_EQ(ev::location(null_event).x, 5);  // the world's pointer
  EXPECT_EQ(ev::location(null_event).y, 6);
  auto scroll = ev::create_scroll(src, ev::ScrollUnit::Line, 2, -8, 3);
  ev::set_location(scroll, {50, 60});
  ev::post_to_pid(7, scroll);
  auto down = ev::create_mouse(src, ev::kLeftMouseDown, {1, 2}, 0);
  ev::set_integer_field(down, ev::kFieldMouseClickState, 2);
  ev::post_hid(down);
  EXPECT_EQ(sim::live_event_objects(), 4);
  for (auto e : {null_event, scroll, down}) ev::release(e);
  ev::source_release(src);
  auto posted = sim::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, ev::kScrollWheel);
  EXPECT_EQ(posted[0].wheel1, -8);
  EXPECT_EQ(posted[0].wheel2, 3);
  EXPECT_EQ(posted[0].x, 50);
  EXPECT_EQ(posted[0].source, ev::SourceState::HIDSystem);
  EXPECT_EQ(posted[1].click_state, 2);
  EXPECT_EQ(sim::pointer().x, 1);  // a scroll does not move the pointer; a click does
}

}  // namespace
