// mac:remote_start's checks in order, the address rule, the numbers, the
// state-folder files, the frame queue and the phone's input as posted events.
#include "tools/cua/remote/remote.h"

#include <gtest/gtest.h>

#include "tools/cua/cgevent.h"
#include "tools/cua/remote/remote_world.h"

namespace {

using namespace remotetest;
namespace ev = platform::events;
namespace cg = tools::cua::cgevent;

const std::string kRemoteOff =
    "remote_off: 这台 Mac 没打开「允许从手机接管」——要在 Mac 上的 Tamo › 设置 › 电脑 里打开（只能在 Mac 本机上开）";

TEST(RemoteAddress, LoopbackOnlyByNumberWithoutUserPart) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"wss://relay.example.com/s/1", true},
           {"wss://", true},
           {"ws://127.0.0.1:8080/relay?x=1", true},
           {"ws://127.0.0.1:/", true},
           {"ws://127.0.0.1:9", true},
           {"ws://127.0.0.1:@other-host/", false},
           {"ws://user@127.0.0.1:80/", false},
           {"ws://127.0.0.1:80@evil/", false},
           {"ws://127.0.0.1/", false},
           {"ws://127.0.0.1", false},
           {"ws://localhost:8080/", false},
           {"ws://127.0.0.2:8080/", false},
           {"WSS://relay.example.com/", false},
           {"Ws://127.0.0.1:8080/", false},
           {"http://127.0.0.1:8080/", false},
           {"ws://relay.example.com:8080/", false},
           {"", false},
       })
    EXPECT_EQ(remote::address_allowed(c.url), c.allowed) << c.url;

  auto a = remote::parse_relay("ws://127.0.0.1:8080/relay/x?y=1#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, "8080");
  EXPECT_EQ(a->host_header, "127.0.0.1:8080");
  EXPECT_EQ(a->target, "/relay/x?y=1");
  auto s = remote::parse_relay("wss://relay.example.com");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, "443");
  EXPECT_EQ(s->target, "/");
  auto v6 = remote::parse_relay("wss://[::1]:9443/r");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:9443");
  for (auto [url, text] : {
           std::pair{"wss://", "URL has no host"},
           {"wss://user@/r", "URL has no host"},
           {"ws://127.0.0.1:99999/", "invalid port"},
           {"wss://[::1/r", "invalid authority"},
           {"http://127.0.0.1/", "URL scheme not supported"},
           {"wss://a b/", "invalid character in URL"},
       }) {
    auto r = remote::parse_relay(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), text) << url;
  }
}

TEST(RemoteNumbers, DefaultsAndClamps) {
  struct Case {
    json args;
    remote::Numbers want;
  };
  for (const auto& c : std::vector<Case>{
           {json::object(), {30, 1600, 3'000'000}},
           {{{"fps", 2}}, {5, 1600, 3'000'000}},
           {{{"fps", 100}}, {60, 1600, 3'000'000}},
           {{{"fps", "30"}}, {30, 1600, 3'000'000}},
           {{{"fps", 29.5}}, {30, 1600, 3'000'000}},
           {{{"fps", 30.0}}, {30, 1600, 3'000'000}},
           {{{"fps", 18446744073709551615ull}}, {30, 1600, 3'000'000}},
           {{{"fps", -9223372036854775807ll}}, {5, 1600, 3'000'000}},
           {{{"bitrate", 0}}, {30, 1600, 500'000}},
           {{{"bitrate", 99'000'000}}, {30, 1600, 12'000'000}},
           {{{"max_edge", 5000}}, {30, 2880, 3'000'000}},
           {{{"max_edge", -4}}, {30, 640, 3'000'000}},
           {{{"max_edge", 9223372036854775807ll}}, {30, 2880, 3'000'000}},
       })
    EXPECT_EQ(remote::numbers(c.args), c.want) << c.args.dump();
}

class RemoteStart : public RemoteTest {};

TEST_F(RemoteStart, ChecksRunInOrderWithTheirTexts) {
  // A closed loopback port: the checks passed, the connection fails.
  std::string closed = "ws://127.0.0.1:1/relay";
  auto start = [&](json args) { return tooltest::error_text(call_start(std::move(args))); };
  auto kind = [&](json args) { return tooltest::refusal_kind(call_start(std::move(args))); };

  EXPECT_EQ(start(json::object()), "session");
  EXPECT_EQ(kind(json::object()), tools::RefusalKind::InvalidArgs);
  EXPECT_EQ(start(json(nullptr)), "session");
  EXPECT_EQ(start({{"session", 5}, {"url", "x"}}), "session");
  EXPECT_EQ(start({{"session", "s"}}), "url");
  EXPECT_EQ(start({{"session", "s"}, {"url", 3}}), "url");
  EXPECT_EQ(start({{"session", "s"}, {"url", "ws://127.0.0.1:@other-host/"}}), "url must be wss://");
  EXPECT_EQ(kind({{"session", "s"}, {"url", "ws://localhost:1/"}}), tools::RefusalKind::InvalidArgs);
  // The address is checked before the setting.
  set_settings("{}");
  EXPECT_EQ(start({{"session", "s"}, {"url", "ws://127.0.0.1/"}}), "url must be wss://");

  for (std::string settings :
       {"{}", R"({"remote_ok": "true"})", R"({"remote_ok": 1})", "not json", R"({"remote_ok": false})", "[true]"}) {
    set_settings(settings);
    EXPECT_EQ(start({{"session", "s"}, {"url", closed}}), kRemoteOff) << settings;
  }
  std::filesystem::remove(state() / "settings.json");
  EXPECT_EQ(start({{"session", "s"}, {"url", closed}}), kRemoteOff);
  std::filesystem::create_directory(state() / "settings.json");  // opens, but every read fails
  EXPECT_EQ(start({{"session", "s"}, {"url", closed}}), kRemoteOff);
  std::filesystem::remove(state() / "settings.json");
  set_settings(R"({"remote_ok": true})");

  mac.set(world(true, false, false));
  EXPECT_EQ(start({{"session", "s"}, {"url", closed}}), "missing_tcc:screen_recording");
  EXPECT_EQ(start({{"session", "s"}, {"url", "wss://127.0.0.1:1/"}}), "missing_tcc:screen_recording");
  mac.set(world(true, false, true));
  EXPECT_EQ(start({{"session", "s"}, {"url", "wss://127.0.0.1:1/"}}), "missing_tcc:accessibility");
  // Loopback skips the Accessibility check and gets as far as connecting.
  EXPECT_EQ(start({{"session", "s"}, {"url", closed}}), "relay: Connection refused");
  mac.set(world(true, true, true));
  EXPECT_TRUE(start({{"session", "s"}, {"url", "wss://"}}).starts_with("relay: "))
      << start({{"session", "s"}, {"url", "wss://"}});
  EXPECT_EQ(start({{"session", "s"}, {"url", "wss://127.0.0.1:1/"}}), "relay: Connection refused");
  // Failed starts leave nothing registered and no marker.
  EXPECT_FALSE(registered_id());
  EXPECT_FALSE(marker());
}

TEST_F(RemoteStart, NoRealHomeMeansRemoteOff) {
  // HOME that is not valid UTF-8 stands for "/tmp", where anyone could write the setting.
  auto odd = home.path / "\xff";
  std::filesystem::create_directories(odd / "Library/Application Support/ai.vornik.agent");
  testsupport::write_file(odd / "Library/Application Support/ai.vornik.agent/settings.json", R"({"remote_ok": true})");
  setenv("HOME", odd.c_str(), 1);
  EXPECT_FALSE(remote::allowed_here());
  EXPECT_EQ(remote::state_dir(), "/tmp/Library/Application Support/ai.vornik.agent");
  unsetenv("HOME");
  EXPECT_FALSE(remote::allowed_here());
  setenv("HOME", home.path.c_str(), 1);
  EXPECT_TRUE(remote::allowed_here());
}

TEST_F(RemoteStart, StopWithoutSessionReturnsAtOnceAndLeavesStop) {
  // Polls of 5 s: a stop that waited even one of them would show.
  remote::timings().stop_poll = 5s;
  for (bool flag : {true, false}) {
    remote::stop_flag().store(flag);
    auto t0 = std::chrono::steady_clock::now();
    auto r = call_stop();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json({{"ok", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "waited for a session that is not there";
    EXPECT_EQ(remote::stop_flag().load(), flag);
  }
}

TEST_F(RemoteStart, EscStampMustBeLaterThanTheStart) {
  auto stamp = [&](const std::string& text) { testsupport::write_file(state() / "cua_stop", text); };
  EXPECT_FALSE(remote::stopped_at_mac(1000));
  stamp(" 1000\n");
  EXPECT_FALSE(remote::stopped_at_mac(1000));
  stamp("+1001");
  EXPECT_TRUE(remote::stopped_at_mac(1000));
  stamp("99999999999999999999999");
  EXPECT_FALSE(remote::stopped_at_mac(1000));
  stamp("12x");
  EXPECT_FALSE(remote::stopped_at_mac(1000));
  stamp("");
  EXPECT_FALSE(remote::stopped_at_mac(0));
  std::filesystem::remove(state() / "cua_stop");
  std::filesystem::create_directory(state() / "cua_stop");  // opens, but every read fails
  EXPECT_FALSE(remote::stopped_at_mac(0));
}

TEST_F(RemoteStart, MarkerNamesThePhone) {
  uint64_t before = now_ms();
  remote::note_strip();
  auto note = json::parse(testsupport::read_file(state() / "cua_using.json"));
  EXPECT_EQ(note["app"], "手机");
  EXPECT_EQ(note["line"], "你正在从手机操作这台 Mac");
  EXPECT_EQ(note["what"], "你正在从手机操作这台 Mac");
  EXPECT_GE(note["at"].get<uint64_t>(), before);
  remote::remove_strip();
  EXPECT_FALSE(marker());
}

// ------------------------------------------------------------ frame queue

TEST(RemoteFrames, ZeroLengthFrameIsTheFlagAloneAndNullIsIgnored) {
  auto q = std::make_shared<remote::FrameQueue>(6);
  const uint8_t byte = 7;
  remote::push_frame(*q, &byte, 0, 1);
  remote::push_frame(*q, nullptr, 5, 1);
  remote::on_frame(&byte, 1, 0, nullptr);
  auto f = q->try_pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, std::vector<uint8_t>{1});
  EXPECT_TRUE(f->key());
  EXPECT_FALSE(q->try_pop());
  q->close();
  remote::push_frame(*q, &byte, 1, 0);
  EXPECT_FALSE(q->try_pop()) << "a closed queue takes nothing";
  EXPECT_EQ(q->dropped(), 1u);
}

class RemoteQueue : public RemoteTest {};

const remote::Numbers kSmallStream{60, 640, 1'000'000};

TEST_F(RemoteQueue, SeventhFrameIsDroppedAndAsksForAKeyFrame) {
  // A real stream into a queue nobody empties: six frames wait, every further
  // one is dropped with a key-frame request, so the first frame that finds
  // room again is a key frame.
  auto q = std::make_shared<remote::FrameQueue>(6);
  ASSERT_EQ(remote::start_stream(1, q, kSmallStream).code, 0);
  ASSERT_TRUE(wait_for([&] { return q->dropped() >= 3; }));
  std::vector<remote::Frame> six;
  while (auto f = q->try_pop()) six.push_back(std::move(*f));
  ASSERT_EQ(six.size(), 6u);
  EXPECT_TRUE(six[0].key());
  for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(six[i].key()) << i;
  ASSERT_TRUE(wait_for([&] { return !q->empty(); }));
  remote::stop_stream(1);
  auto next = q->try_pop();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->key());
}

// The stream's registration holds the queue from the start until the stop,
// or until a newer start replaces it: a frame that comes for a session past
// that (a callback under way when the stop returned) finds no queue, is
// neither queued nor counted, and never reaches the newer session's queue.
TEST_F(RemoteQueue, AFrameForASessionThatLetGoOfTheStreamFindsNoQueue) {
  auto first = std::make_shared<remote::FrameQueue>(1000);
  auto second = std::make_shared<remote::FrameQueue>(1000);
  const uint8_t byte = 7;
  const std::vector<uint8_t> late{0, byte};
  auto holds_late = [&](remote::FrameQueue& q) {
    bool found = false;
    while (auto f = q.try_pop()) found = found || f->message == late;
    return found;
  };

  ASSERT_EQ(remote::start_stream(1, first, kSmallStream).code, 0);
  ASSERT_TRUE(wait_for([&] { return !first->empty(); }));
  remote::on_frame(&byte, 1, 0, remote::stream_context(1));
  EXPECT_TRUE(holds_late(*first)) << "the running stream's own frames arrive";

  ASSERT_EQ(remote::start_stream(2, second, kSmallStream).code, 0);  // replaces the first
  remote::stop_stream(1);                                            // no longer its stream: the second runs on
  holds_late(*first);
  const uint64_t dropped = remote::frames_dropped();
  remote::on_frame(&byte, 1, 0, remote::stream_context(1));
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(first->dropped(), 0u);
  EXPECT_EQ(remote::frames_dropped(), dropped);
  ASSERT_TRUE(wait_for([&] { return !second->empty(); })) << "the newer stream still runs";
  EXPECT_FALSE(holds_late(*second));

  remote::stop_stream(2);
  holds_late(*second);
  remote::on_frame(&byte, 1, 0, remote::stream_context(2));
  EXPECT_TRUE(second->empty()) << "after its stop";
  EXPECT_EQ(remote::frames_dropped(), dropped);

  // A failed start leaves no queue behind either.
  json no_displays = world();
  no_displays["displays"] = json::array();
  mac.set(no_displays);
  auto third = std::make_shared<remote::FrameQueue>(1000);
  EXPECT_NE(remote::start_stream(3, third, kSmallStream).code, 0);
  remote::on_frame(&byte, 1, 0, remote::stream_context(3));
  EXPECT_TRUE(third->empty());
}

// ------------------------------------------------------------ input

class RemoteInput : public RemoteTest {
 protected:
  const platform::Rect display{-300, 200, 1600, 1000};
  remote::PointerState p{500, 700, false, false};

  std::vector<sim::PostedEvent> run(std::initializer_list<const char*> messages) {
    sim::clear_posted_events();
    for (const char* m : messages) remote::apply(json::parse(m), p, display);
    return sim::posted_events();
  }
  void TearDown() override {
    EXPECT_EQ(sim::live_event_objects(), 0);
    RemoteTest::TearDown();
  }
};

struct Want {
  uint32_t type;
  double x, y;
  std::optional<int64_t> click_state;
};

void expect_mouse(const std::vector<sim::PostedEvent>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_DOUBLE_EQ(got[i].x, want[i].x) << i;
    EXPECT_DOUBLE_EQ(got[i].y, want[i].y) << i;
    EXPECT_EQ(got[i].click_state, want[i].click_state) << i;
    EXPECT_FALSE(got[i].pid) << "pointer events go to the HID tap";
    EXPECT_EQ(got[i].source, ev::SourceState::HIDSystem) << i;
  }
}

TEST_F(RemoteInput, PointerIsClampedToTheDisplay) {
  EXPECT_TRUE(run({R"({"t":"move","x":0.5})", R"({"t":"move","x":"0.5","y":0.5})"}).empty());
  expect_mouse(run({R"({"t":"move","x":-3,"y":7})"}), {{ev::kMouseMoved, -300, 1200, std::nullopt}});
  expect_mouse(run({R"({"t":"move","x":0.25,"y":0.5})"}), {{ev::kMouseMoved, 100, 700, std::nullopt}});
  EXPECT_DOUBLE_EQ(p.x, 100);
  EXPECT_DOUBLE_EQ(p.y, 700);
}

TEST_F(RemoteInput, ClicksAndCounts) {
  auto got = run({R"({"t":"click","x":0.25,"y":0.5,"k":2})"});
  expect_mouse(
      got,
      {{ev::kMouseMoved, 100, 700, std::nullopt}, {ev::kLeftMouseDown, 100, 700, 2}, {ev::kLeftMouseUp, 100, 700, 2}});
  expect_mouse(run({R"({"t":"click","k":9})"}), {{ev::kLeftMouseDown, 100, 700, 3}, {ev::kLeftMouseUp, 100, 700, 3}});
  expect_mouse(run({R"({"t":"click","k":2.0})"}), {{ev::kLeftMouseDown, 100, 700, 1}, {ev::kLeftMouseUp, 100, 700, 1}});
  expect_mouse(run({R"({"t":"click","k":0})"}), {{ev::kLeftMouseDown, 100, 700, 1}, {ev::kLeftMouseUp, 100, 700, 1}});
  expect_mouse(run({R"({"t":"click","k":18446744073709551615})"}),
               {{ev::kLeftMouseDown, 100, 700, 1}, {ev::kLeftMouseUp, 100, 700, 1}});
  expect_mouse(run({R"({"t":"click","b":"right"})"}),
               {{ev::kLeftMouseDown, 100, 700, 1}, {ev::kLeftMouseUp, 100, 700, 1}});
  got = run({R"({"t":"click","b":"r"})"});
  expect_mouse(got, {{ev::kRightMouseDown, 100, 700, 1}, {ev::kRightMouseUp, 100, 700, 1}});
  EXPECT_EQ(got[0].button, 1u);
  EXPECT_FALSE(p.left_held || p.right_held);
}

TEST_F(RemoteInput, HeldButtonsDragAndRelease) {
  expect_mouse(run({R"({"t":"down","b":"r","x":0,"y":0})"}), {{ev::kRightMouseDown, -300, 200, 1}});
  EXPECT_TRUE(p.right_held);
  expect_mouse(run({R"({"t":"move","x":1,"y":1})"}), {{ev::kRightMouseDragged, 1300, 1200, std::nullopt}});
  expect_mouse(run({R"({"t":"down","b":"R"})", R"({"t":"move","x":0.5,"y":0.5})"}),
               {{ev::kLeftMouseDown, 1300, 1200, 1}, {ev::kLeftMouseDragged, 500, 700, std::nullopt}});
  expect_mouse(run({R"({"t":"up","b":"r"})"}), {{ev::kRightMouseUp, 500, 700, 1}});
  EXPECT_FALSE(p.right_held);
  EXPECT_TRUE(p.left_held);
  // What is still held is released where the pointer is, left first.
  p.right_held = true;
  sim::clear_posted_events();
  remote::release_held(p);
  expect_mouse(sim::posted_events(), {{ev::kLeftMouseUp, 500, 700, 1}, {ev::kRightMouseUp, 500, 700, 1}});
  EXPECT_FALSE(p.left_held || p.right_held);
  expect_mouse(run({R"({"t":"up"})"}), {{ev::kLeftMouseUp, 500, 700, 1}});
}

TEST_F(RemoteInput, ScrollRounding) {
  struct Case {
    const char* msg;
    int32_t wheel1, wheel2;
  };
  for (const auto& c : std::vector<Case>{{R"({"t":"scroll","dy":2.5})", 3, 0},
                                         {R"({"t":"scroll","dy":-2.5})", -3, 0},
                                         {R"({"t":"scroll","dx":1e12})", 0, 2147483647},
                                         {R"({"t":"scroll","dx":-1e12,"dy":"4"})", 0, -2147483647 - 1},
                                         {R"({"t":"scroll","dx":18446744073709551615,"dy":-7})", -7, 2147483647},
                                         {R"({"t":"scroll"})", 0, 0}}) {
    auto got = run({c.msg});
    ASSERT_EQ(got.size(), 1u) << c.msg;
    EXPECT_EQ(got[0].type, ev::kScrollWheel);
    EXPECT_EQ(got[0].scroll_unit, ev::ScrollUnit::Pixel);
    EXPECT_EQ(got[0].wheel1, c.wheel1) << c.msg;
    EXPECT_EQ(got[0].wheel2, c.wheel2) << c.msg;
    EXPECT_FALSE(got[0].pid);
  }
  EXPECT_DOUBLE_EQ(p.x, 500);
}

TEST_F(RemoteInput, SystemChordsGoToTheHidTapOthersToTheFrontApp) {
  auto got = run({R"({"t":"key","k":"ctrl+left"})"});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_FALSE(e.pid);
    EXPECT_EQ(e.source, ev::SourceState::HIDSystem);
    EXPECT_EQ(e.flags, cg::kFlagControl);
    EXPECT_EQ(e.keycode, 123);
  }
  EXPECT_TRUE(got[0].down && *got[0].down);
  // Capitals and spaces still name the system chord; f11 keeps the source's flags.
  got = run({R"({"t":"key","k":"Cmd + Tab"})", R"({"t":"key","k":"f11"})"});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& e : got) EXPECT_FALSE(e.pid);
  EXPECT_FALSE(got[2].flags);
  // Spelt out, the same chord goes to the frontmost app.
  got = run({R"({"t":"key","k":"command+tab"})", R"({"t":"key","k":"cmd+c"})"});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& e : got) {
    EXPECT_EQ(e.pid, 77);
    EXPECT_EQ(e.flags, cg::kFlagCommand);
  }
  EXPECT_TRUE(run({R"({"t":"key","k":"cmd+nosuchkey"})", R"({"t":"key","k":5})", R"({"t":"key"})"}).empty());
  got = run({R"({"t":"text","s":"hé"})", R"({"t":"text","s":1})"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].pid, 77);
  EXPECT_EQ(got[2].units, u"é");

  // No frontmost app: the HID tap.
  mac.edit([](json& w) { w["frontmost"] = 0; });
  got = run({R"({"t":"key","k":"cmd+c"})", R"({"t":"text","s":"a"})"});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& e : got) EXPECT_FALSE(e.pid);
}

TEST_F(RemoteInput, OtherMessagesDoNothing) {
  EXPECT_TRUE(run({R"({"t":"join"})", R"({"t":"Move","x":0,"y":0})", R"({"t":3})", R"({"x":0,"y":0})", "[1]",
                   R"("move")", R"({"t":"keyframe"})"})
                  .empty());
  EXPECT_DOUBLE_EQ(p.x, 500);
}

TEST_F(RemoteInput, UnmadeEventsAreSkipped) {
  sim::fail_event_sources(true);
  EXPECT_TRUE(
      run({R"({"t":"click","x":0.5,"y":0.5})", R"({"t":"scroll","dy":1})", R"({"t":"key","k":"ctrl+up"})"}).empty());
  sim::fail_event_sources(false);
}

}  // namespace
