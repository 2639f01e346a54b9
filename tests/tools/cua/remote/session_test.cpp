// Remote-control sessions against relays on loopback that play the phone:
// the wire protocol, input as posted events, the ways a session ends, the
// recorded video checked with ffprobe/ffmpeg, and overlapping starts.
#include <gtest/gtest.h>
#include <net/if.h>

#include <mutex>
#include <optional>

#include "support/backend_peer.h"
#include "support/hostile_peer.h"
#include "support/log_capture.h"
#include "support/relay_peer.h"
#include "support/stalled_lookups.h"
#include "support/test_ca.h"
#include "support/ws_peer.h"
#include "tools/cua/remote/remote_world.h"
#include "util/base64.h"
#include "util/log.h"

namespace {

using namespace remotetest;
namespace ev = platform::events;
using testsupport::PeerConnection;
using testsupport::WsPeer;

const std::string kHello = R"({"display":{"h":1000.0,"w":1600.0},"h":1000,"t":"hello","w":1600})";
const std::string kByeEnded = R"({"t":"bye","why":"结束了"})";
const std::string kByeIdle = R"({"t":"bye","why":"5 分钟没操作"})";
const std::string kByeEsc = R"({"t":"bye","why":"在 Mac 上按了 Esc"})";

std::vector<std::string> texts(const PeerConnection& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages)
    if (m.text) out.push_back(m.data);
  return out;
}

std::vector<std::string> binaries(const PeerConnection& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages)
    if (!m.text) out.push_back(m.data);
  return out;
}

bool has_text(const WsPeer& peer, size_t conn, const std::string& text) {
  auto t = texts(peer.connection(conn));
  return std::find(t.begin(), t.end(), text) != t.end();
}

// NAL unit types of an Annex-B access unit.
std::vector<int> nal_types(std::string_view au) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) out.push_back(au[i + 4] & 0x1f);
  return out;
}

// The binary messages as one H.264 elementary stream, checked with ffprobe
// and decoded with ffmpeg: Main profile at the hello's size, one frame per
// message, key frames exactly where the flag says so.
void check_video(const std::vector<std::string>& frames, int width, int height) {
  ASSERT_FALSE(frames.empty());
  testsupport::TempDir dir;
  std::string es;
  for (const auto& f : frames) {
    ASSERT_GE(f.size(), 1u);
    ASSERT_TRUE(f[0] == 0 || f[0] == 1);
    es.append(f, 1);
  }
  auto file = (dir / "relay.h264").string();
  testsupport::write_file(file, es);
  auto probe =
      testsupport::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                "stream=codec_name,profile,width,height,nb_read_frames", "-of", "json", file});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  auto s = json::parse(probe.out)["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "Main");
  EXPECT_EQ(s["width"], width);
  EXPECT_EQ(s["height"], height);
  EXPECT_EQ(s["nb_read_frames"], std::to_string(frames.size()));
  auto listed =
      testsupport::run_program({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "json", file});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto list = json::parse(listed.out)["frames"];
  ASSERT_EQ(list.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    bool key = frames[i][0] == 1;
    EXPECT_EQ(list[i]["key_frame"] == 1, key) << i;
    auto types = nal_types(std::string_view(frames[i]).substr(1));
    bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(idr, key) << i;
    if (key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7) << "a key frame starts with its parameter sets";
      EXPECT_EQ(types[1], 8);
    }
  }
  auto decode = testsupport::run_program({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.err, "");
}

class RemoteSession : public RemoteTest {
 protected:
  tools::ToolResult start_on(const WsPeer& peer, const std::string& id, json extra = json::object()) {
    json args = {{"session", id}, {"url", peer.url()}};
    args.update(extra);
    return call_start(std::move(args));
  }
  // Any posted event of `type` at (x, y).
  static bool posted(uint32_t type, double x, double y) {
    for (const auto& e : sim::posted_events())
      if (e.type == type && e.x == x && e.y == y) return true;
    return false;
  }
};

TEST_F(RemoteSession, ThePhoneWatchesAndOperatesUntilStop) {
  auto log = testsupport::capture_logs("vornik_agent=info");
  WsPeer peer;
  auto r = start_on(peer, "s1");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->dump(), R"({"height":1000,"ok":true,"session":"s1","width":1600})");
  EXPECT_EQ(registered_id(), "s1");

  ASSERT_TRUE(peer.wait_messages(0, 1));
  auto conn = peer.connection(0);
  ASSERT_TRUE(conn.messages[0].text);
  EXPECT_EQ(conn.messages[0].data, kHello);
  EXPECT_EQ(conn.target, "/ws/agent-sidecar");
  std::vector<std::string> names;
  for (const auto& [name, value] : conn.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  ASSERT_TRUE(wait_for([&] { return marker(); }));
  EXPECT_EQ(json::parse(testsupport::read_file(state() / "cua_using.json"))["app"], "手机");

  // Join: a key frame with its parameter sets well before the periodic one (4 s).
  ASSERT_TRUE(wait_for([&] { return binaries(peer.connection(0)).size() >= 3; }));
  size_t before_join = peer.connection(0).messages.size();
  const auto joined = std::chrono::steady_clock::now();
  peer.send_text(R"({"t":"join"})");
  std::optional<std::chrono::steady_clock::time_point> key_at;
  EXPECT_TRUE(wait_for([&] {
    auto c = peer.connection(0);
    for (size_t i = before_join; i < c.messages.size() && !key_at; ++i)
      if (!c.messages[i].text && c.messages[i].data[0] == 1) key_at = c.messages[i].at;
    return key_at.has_value();
  }));
  // The periodic one is due 4 s after the stream's first: a second of margin for a busy machine.
  if (key_at) EXPECT_LT(*key_at - joined, 3s);

  // Pings: a pong with the id as sent, null without one; WebSocket pings get pong frames.
  peer.send_text(R"({"t":"ping","id":7})");
  peer.send_text(R"({"t":"ping"})");
  peer.send_text(R"({"id":{"a":[1,"x"]},"t":"ping"})");
  peer.send_text("not json");
  peer.send_ping("abc");
  EXPECT_TRUE(wait_for([&] { return has_text(peer, 0, R"({"id":{"a":[1,"x"]},"t":"pong"})"); }));
  EXPECT_TRUE(has_text(peer, 0, R"({"id":7,"t":"pong"})"));
  EXPECT_TRUE(has_text(peer, 0, R"({"id":null,"t":"pong"})"));
  EXPECT_TRUE(wait_for([&] { return !peer.connection(0).pongs.empty(); }));
  EXPECT_EQ(peer.connection(0).pongs[0], "abc");

  // Input on a display at (-300, 200).
  peer.send_text(R"({"t":"move","x":0.25,"y":0.5})");
  ASSERT_TRUE(wait_for([&] { return posted(ev::kMouseMoved, 100, 700); }));
  peer.send_text(R"({"t":"down","x":0.5,"y":0.5})");
  peer.send_text(R"({"t":"scroll","dy":2.5})");
  peer.send_text(R"({"t":"key","k":"ctrl+left"})");
  peer.send_text(R"({"t":"text","s":"hi"})");
  ASSERT_TRUE(wait_for([&] {
    auto e = sim::posted_events();
    return std::count_if(e.begin(), e.end(), [](auto& x) { return x.pid == 77; }) >= 4;
  }));
  {
    auto e = sim::posted_events();
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& x) { return x.pid == 77; }), 4);
  }
  EXPECT_TRUE(posted(ev::kLeftMouseDown, 500, 700));
  EXPECT_FALSE(posted(ev::kLeftMouseUp, 500, 700));

  peer.send_text(R"({"t":"stop"})");
  ASSERT_TRUE(wait_for([&] { return peer.connection(0).closed; }));
  auto t = texts(peer.connection(0));
  EXPECT_EQ(t.back(), kByeEnded);
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));
  // The held button is let go where the pointer was.
  EXPECT_TRUE(posted(ev::kLeftMouseUp, 500, 700));
  EXPECT_TRUE(log->has("remote session s1 ended: 结束了"));
  EXPECT_FALSE(log->has("127.0.0.1:" + std::to_string(peer.port()))) << "the relay address identifies the session";

  check_video(binaries(peer.connection(0)), 1600, 1000);
}

TEST_F(RemoteSession, StopFromTheBackendAndTheRelaysEnd) {
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "a"));
  ASSERT_TRUE(peer.wait_messages(0, 2));
  remote::timings().stop_polls = 300;  // a stop that waited out its polls would take 30 s
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(call_stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "waited out its polls";
  EXPECT_FALSE(registered_id()) << "the stop returns once the session is gone";
  EXPECT_TRUE(remote::stop_flag().load());
  ASSERT_TRUE(wait_for([&] { return peer.connection(0).closed; }));
  EXPECT_EQ(texts(peer.connection(0)).back(), kByeEnded);
  EXPECT_FALSE(marker());

  // A start after that clears stop_flag(); the relay's close ends the session.
  ASSERT_TRUE(start_on(peer, "b"));
  EXPECT_FALSE(remote::stop_flag().load());
  ASSERT_TRUE(peer.wait_messages(1, 2));
  peer.close(1000, "bye");
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));

  // So does a reset connection.
  ASSERT_TRUE(start_on(peer, "c"));
  ASSERT_TRUE(peer.wait_messages(2, 2));
  peer.reset();
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));
}

TEST_F(RemoteSession, AStartEndsTheRunningSessionFirst) {
  WsPeer first, second;
  ASSERT_TRUE(start_on(first, "one"));
  ASSERT_TRUE(first.wait_messages(0, 2));
  auto r = start_on(second, "two");
  ASSERT_TRUE(r);
  EXPECT_EQ(registered_id(), "two");
  // The old session said bye before the new one connected.
  EXPECT_EQ(texts(first.connection(0)).back(), kByeEnded);
  EXPECT_TRUE(first.connection(0).opened < second.connection(0).opened);
  ASSERT_TRUE(second.wait_messages(0, 1));
  EXPECT_EQ(second.connection(0).messages[0].data, kHello);
  EXPECT_TRUE(wait_for([&] { return marker(); }));
}

TEST_F(RemoteSession, OnlyPingsDoNotKeepItAlive) {
  remote::timings().idle = 1500ms;
  remote::timings().tick = 100ms;
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "idle"));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  // Taken before the last input is sent: the agent cannot receive it earlier, however busy the machine.
  auto last_input = std::chrono::steady_clock::now();
  peer.send_text(R"({"t":"join"})");
  peer.send_text(R"({"t":"something else"})");  // counts as input too
  while (!has_text(peer, 0, kByeIdle) && std::chrono::steady_clock::now() - last_input < 10s) {
    peer.send_text(R"({"t":"ping","id":1})");
    peer.send_text("{not json");
    peer.send_binary("\x01\x02");
    peer.send_ping("p");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(has_text(peer, 0, kByeIdle));
  auto c = peer.connection(0);
  auto bye_at = std::find_if(c.messages.begin(), c.messages.end(), [](auto& m) { return m.data == kByeIdle; })->at;
  auto idle_for = bye_at - last_input;
  EXPECT_GE(idle_for, 1500ms);
  EXPECT_LT(idle_for, 10s) << "the pings went on for 10 s";
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));
}

TEST_F(RemoteSession, EscAtTheMacEndsItAtTheNextTick) {
  // Real timings: a tick every 500 ms.
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "esc"));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  ASSERT_TRUE(wait_for([&] { return marker(); }));
  testsupport::write_file(state() / "cua_stop", std::to_string(now_ms() + 1));
  // At a tick (every 500 ms), far sooner than the 300 s idle limit, which the wait does not reach.
  ASSERT_TRUE(wait_for([&] { return has_text(peer, 0, kByeEsc); }));
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));
}

TEST_F(RemoteSession, StreamFailuresLeaveNothingBehind) {
  struct Case {
    json world;
    std::string error;
  };
  json no_displays = world();
  no_displays["displays"] = json::array();
  json no_encoder = world();
  no_encoder["faults"] = {{"encoder", {{"error", "no session"}}}};
  json no_capture = world();
  no_capture["faults"] = {{"stream_start", {{"error", "declined"}}}};
  for (auto& c : std::vector<Case>{{no_displays, "屏幕推流没开起来（1）"},
                                   {no_encoder, "屏幕推流没开起来（2）"},
                                   {no_capture, "missing_tcc:screen_recording"}}) {
    mac.set(c.world);
    WsPeer peer;
    auto r = start_on(peer, "s");
    EXPECT_EQ(tooltest::error_text(r), c.error);
    EXPECT_FALSE(registered_id());
    EXPECT_FALSE(marker());
    EXPECT_FALSE(remote::stop_flag().load());
    // The relay was reached, then dropped without a word.
    EXPECT_TRUE(wait_for([&] { return peer.connection(0).closed; }));
    EXPECT_TRUE(peer.connection(0).messages.empty());
    // A start after a failed start does not wait (with polls of 5 s, not even one).
    mac.set(world());
    remote::timings().stop_poll = 5s;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_on(peer, "next"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "waited for a poll";
    remote::timings().stop_poll = remote::Timings{}.stop_poll;
    ASSERT_TRUE(call_stop());
  }
}

// The connect's limit covers every step, the name lookup included: a start
// whose relay hangs at any of them fails at the limit with nothing left
// behind, and the next start goes through without waiting for it.
TEST_F(RemoteSession, AConnectThatHangsFailsAtTheLimitAndTheNextStartGoesOn) {
  remote::timings().send_limit = 1000ms;
  struct Case {
    std::string name;
    size_t stalled_lookups = 0;
    std::vector<testsupport::Plan> plans;  // the relay: a peer that goes silent at a stage
    bool tls = false;
    bool by_name = false;  // an address is never looked up
  };
  using testsupport::Act;
  using testsupport::Stage;
  for (const auto& c : std::vector<Case>{
           {"lookup", 1, {}, true, true},
           {"silent after accept", 0, {{Stage::Accept, Act::Stall}}},
           {"silent TLS", 0, {{Stage::Accept, Act::Stall}}, true},
           {"silent after the upgrade request", 0, {{Stage::Upgrade, Act::Stall}}},
       }) {
    SCOPED_TRACE(c.name);
    testsupport::StalledLookups lookups(c.stalled_lookups);
    WsPeer reachable;
    std::optional<testsupport::HostilePeer> silent;
    std::string url = reachable.url();
    if (!c.plans.empty()) {
      silent.emplace(c.plans);
      url = silent->url();
    }
    if (c.tls) url.replace(0, 2, "wss");
    if (c.by_name) url.replace(url.find("127.0.0.1"), 9, "localhost");

    auto t0 = std::chrono::steady_clock::now();
    auto r = call_start({{"session", "hung"}, {"url", url}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, remote::Timings{}.send_limit)
        << "the limit set, not the hang or the default limit, ends the start";
    EXPECT_EQ(tooltest::error_text(r), "relay: Connection timed out");
    EXPECT_FALSE(registered_id());
    EXPECT_FALSE(remote::stop_flag().load());
    EXPECT_EQ(reachable.connection_count(), 0u);

    // The next start does not wait for the hung one, nor for its lookup.
    auto r2 = call_start({{"session", "next"}, {"url", reachable.url()}});
    ASSERT_TRUE(r2) << r2.error().debug();
    ASSERT_TRUE(reachable.wait_messages(0, 1));
    EXPECT_EQ(reachable.connection(0).messages[0].data, kHello);
    EXPECT_EQ(lookups.held(), c.stalled_lookups) << "the hung lookup is still hung";
    ASSERT_TRUE(call_stop());
    EXPECT_TRUE(wait_for([&] { return has_text(reachable, 0, kByeEnded); }));
  }
}

TEST_F(RemoteSession, ARelayThatStopsReadingEndsWithinTheSendLimit) {
  remote::timings().send_limit = 1500ms;
  remote::timings().send_buffer = 4096;
  WsPeer stalled(WsPeer::Options{.receive_buffer = 4096});
  stalled.pause_reading();
  uint64_t dropped = remote::frames_dropped();
  ASSERT_TRUE(start_on(stalled, "stuck", {{"fps", 60}, {"bitrate", 12'000'000}}));
  // The loop is stuck in a frame send once the queue overflows.
  ASSERT_TRUE(wait_for([&] { return remote::frames_dropped() > dropped; }));
  auto stuck_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !registered_id(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stuck_at, remote::Timings{}.send_limit)
      << "the limit set, not a send that never ends or the default limit";
  EXPECT_FALSE(marker());

  // Stop and start behave normally afterwards: no session, so no wait (polls of 5 s).
  remote::timings().stop_poll = 5s;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(call_stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "waited for a poll";
  remote::timings().stop_poll = remote::Timings{}.stop_poll;
  WsPeer fine;
  ASSERT_TRUE(start_on(fine, "next"));
  ASSERT_TRUE(fine.wait_messages(0, 1));
  EXPECT_EQ(fine.connection(0).messages[0].data, kHello);
  ASSERT_TRUE(call_stop());
  EXPECT_TRUE(wait_for([&] { return has_text(fine, 0, kByeEnded); }));
}

TEST_F(RemoteSession, AReplacedSessionEndsAtItsNextTurnAndLeavesTheNewerOneAlone) {
  // Both starts carry the same session id, as a retried start does: only the
  // generation tells the two apart.
  auto log = testsupport::capture_logs("vornik_agent=info");
  remote::timings().send_buffer = 4096;
  remote::timings().stop_polls = 2;
  remote::timings().stop_poll = 10ms;
  WsPeer stalled(WsPeer::Options{.receive_buffer = 4096});
  stalled.pause_reading();
  uint64_t dropped = remote::frames_dropped();
  ASSERT_TRUE(start_on(stalled, "s", {{"fps", 60}, {"bitrate", 12'000'000}}));
  ASSERT_TRUE(wait_for([&] { return remote::frames_dropped() > dropped; }));

  // The stop gives up on the session busy in a send; the next start goes on regardless.
  ASSERT_TRUE(call_stop());
  EXPECT_EQ(registered_id(), "s");
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "s"));
  uint64_t newer = [] {
    std::lock_guard lock(remote::session_registry().mu);
    return remote::session_registry().generation;
  }();
  EXPECT_FALSE(log->has("remote session s ended"));
  ASSERT_TRUE(wait_for([&] { return marker(); }));

  // Its send goes through (long before the 10 s limit), and at its next turn
  // the old session sees it was replaced: it says bye and goes, leaving the
  // new one its registration, its marker and its stream.
  stalled.resume_reading();
  ASSERT_TRUE(wait_for([&] { return log->has("remote session s ended: 结束了"); }));
  EXPECT_TRUE(marker());
  EXPECT_TRUE(wait_for([&] { return has_text(stalled, 0, kByeEnded); }));
  EXPECT_EQ(registered_id(), "s");
  {
    std::lock_guard lock(remote::session_registry().mu);
    EXPECT_EQ(remote::session_registry().generation, newer);
  }
  size_t frames = binaries(peer.connection(0)).size();
  EXPECT_TRUE(wait_for([&] { return binaries(peer.connection(0)).size() >= frames + 5; }));
  EXPECT_FALSE(has_text(peer, 0, kByeEnded));
  peer.send_text(R"({"t":"ping","id":"new"})");
  EXPECT_TRUE(wait_for([&] { return has_text(peer, 0, R"({"id":"new","t":"pong"})"); }));

  // mac:remote_stop really ends the new session.
  remote::timings().stop_polls = 30;
  remote::timings().stop_poll = 100ms;
  ASSERT_TRUE(call_stop());
  EXPECT_FALSE(registered_id());
  EXPECT_TRUE(wait_for([&] { return has_text(peer, 0, kByeEnded); }));
  EXPECT_FALSE(marker());
}

TEST_F(RemoteSession, AReplacedSessionsHeldButtonIsLetGoBeforeTheNewerSessionsFirstEvent) {
  auto log = testsupport::capture_logs("vornik_agent=info");
  remote::timings().send_buffer = 4096;
  remote::timings().stop_polls = 2;
  remote::timings().stop_poll = 10ms;
  // Display at (-300, 200), 1600 × 1000 points.
  auto at = [](double x, double y) { return std::pair{-300 + 1600 * x, 200 + 1000 * y}; };
  WsPeer stalled(WsPeer::Options{.receive_buffer = 4096});
  ASSERT_TRUE(start_on(stalled, "a", {{"fps", 60}, {"bitrate", 12'000'000}}));
  ASSERT_TRUE(stalled.wait_messages(0, 1));
  sim::clear_posted_events();
  // A presses, then waits in a frame send to a relay that stopped reading.
  stalled.send_text(R"({"t":"down","x":0.9,"y":0.9})");
  auto [ax, ay] = at(0.9, 0.9);
  ASSERT_TRUE(wait_for([&] { return posted(ev::kLeftMouseDown, ax, ay); }));
  stalled.pause_reading();
  uint64_t dropped = remote::frames_dropped();
  ASSERT_TRUE(wait_for([&] { return remote::frames_dropped() > dropped; }));

  // The stop gives up on A; B starts and drags.
  ASSERT_TRUE(call_stop());
  EXPECT_EQ(registered_id(), "a");
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "b"));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  peer.send_text(R"({"t":"down","x":0.1,"y":0.1})");
  peer.send_text(R"({"t":"move","x":0.2,"y":0.2})");
  auto [dx, dy] = at(0.2, 0.2);
  ASSERT_TRUE(wait_for([&] { return posted(ev::kLeftMouseDragged, dx, dy); }));
  EXPECT_FALSE(log->has("remote session a ended"));

  // A's send goes through and A ends in the middle of B's drag; B goes on.
  stalled.resume_reading();
  ASSERT_TRUE(wait_for([&] { return log->has("remote session a ended: 结束了"); }));
  peer.send_text(R"({"t":"move","x":0.3,"y":0.3})");
  peer.send_text(R"({"t":"up","x":0.3,"y":0.3})");
  auto [ux, uy] = at(0.3, 0.3);
  ASSERT_TRUE(wait_for([&] { return posted(ev::kLeftMouseUp, ux, uy); }));

  // A's button went up at A's point when B took over, before B's first
  // event, and nothing of A's came after it.
  struct Posted {
    uint32_t type;
    std::pair<double, double> point;
    bool operator==(const Posted&) const = default;
  };
  std::vector<Posted> seen;
  for (const auto& e : sim::posted_events()) seen.push_back({e.type, {e.x, e.y}});
  std::vector<Posted> expected = {{ev::kLeftMouseDown, at(0.9, 0.9)},    {ev::kLeftMouseUp, at(0.9, 0.9)},
                                  {ev::kLeftMouseDown, at(0.1, 0.1)},    {ev::kLeftMouseDragged, at(0.2, 0.2)},
                                  {ev::kLeftMouseDragged, at(0.3, 0.3)}, {ev::kLeftMouseUp, at(0.3, 0.3)}};
  EXPECT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
    EXPECT_EQ(seen[i].type, expected[i].type) << i;
    EXPECT_EQ(seen[i].point, expected[i].point) << i;
  }
  EXPECT_TRUE(wait_for([&] { return has_text(stalled, 0, kByeEnded); }));
}

// A text over the limit is read to its end and dropped, like one that is not
// JSON; the ping after each case shows it was reached.
TEST_F(RemoteSession, ATextLongerThanTheLimitIsIgnoredLikeOneThatIsNotJson) {
  WsPeer peer;
  ASSERT_TRUE(start_on(peer, "long"));
  ASSERT_TRUE(peer.wait_messages(0, 1));
  const size_t limit = remote::timings().text_limit;
  struct Case {
    double x;
    size_t size;
    bool applied;
  };
  for (const auto& c :
       {Case{0.25, limit, true}, Case{0.5, limit + 1, false}, Case{0.75, 20 * limit, false}, Case{0.125, 100, true}}) {
    std::string m = R"({"t":"move","y":0.5,"x":)" + std::to_string(c.x) + R"(,"pad":")";
    m += std::string(c.size - m.size() - 2, 'p') + "\"}";
    ASSERT_EQ(m.size(), c.size);
    peer.send_text(m);
    std::string id = "after " + std::to_string(c.size);
    peer.send_text(json{{"t", "ping"}, {"id", id}}.dump());
    ASSERT_TRUE(wait_for([&] { return has_text(peer, 0, json{{"id", id}, {"t", "pong"}}.dump()); })) << c.size;
    EXPECT_EQ(posted(ev::kMouseMoved, -300 + 1600 * c.x, 700), c.applied) << c.size;
  }
  // So is a short text of more values than a phone's message holds: the
  // object, "t", "x", "y", "pad" and its elements.
  const size_t values = remote::timings().text_values;
  for (const auto& c : {Case{0.375, values, true}, Case{0.625, values + 1, false}}) {
    json m = {{"t", "move"}, {"x", c.x}, {"y", 0.5}, {"pad", json::array()}};
    for (size_t i = 5; i < c.size; ++i) m["pad"].push_back(0);
    peer.send_text(m.dump());
    std::string id = "after " + std::to_string(c.size) + " values";
    peer.send_text(json{{"t", "ping"}, {"id", id}}.dump());
    ASSERT_TRUE(wait_for([&] { return has_text(peer, 0, json{{"id", id}, {"t", "pong"}}.dump()); })) << c.size;
    EXPECT_EQ(posted(ev::kMouseMoved, -300 + 1600 * c.x, 700), c.applied) << c.size;
  }
}

TEST_F(RemoteSession, AStopOrEscCutsALongTextShort) {
  struct Case {
    std::string name, bye;
  };
  // Longer than a phone's text usually is, so that typing it takes a while.
  const std::string text(100'000, 'a');
  remote::timings().text_limit = 256 << 10;
  for (const auto& c : {Case{"stop", kByeEnded}, Case{"esc", kByeEsc}}) {
    SCOPED_TRACE(c.name);
    sim::clear_posted_events();
    WsPeer peer;
    ASSERT_TRUE(start_on(peer, c.name));
    ASSERT_TRUE(peer.wait_messages(0, 1));
    peer.send_text(json{{"t", "text"}, {"s", text}}.dump());
    ASSERT_TRUE(wait_for([] { return !sim::posted_events().empty(); }));
    if (c.name == "stop") {
      ASSERT_TRUE(call_stop());
      EXPECT_FALSE(registered_id()) << "gone within the stop's wait";
    } else {
      testsupport::write_file(state() / "cua_stop", std::to_string(now_ms() + 1));
    }
    ASSERT_TRUE(wait_for([&] { return has_text(peer, 0, c.bye); }));
    // Had the typing gone on to the end first, every key would have been posted.
    auto typed = sim::posted_events().size();
    EXPECT_LT(typed, 2 * text.size()) << "the rest of the text was not typed";
    EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));
  }
}

class RemoteTls : public RemoteSession {
 protected:
  std::optional<std::string> saved_ca;
  void SetUp() override {
    RemoteSession::SetUp();
    if (const char* c = std::getenv("SSL_CERT_FILE")) saved_ca = c;
  }
  void TearDown() override {
    RemoteSession::TearDown();
    if (saved_ca) {
      setenv("SSL_CERT_FILE", saved_ca->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
};

// A zoned IPv6 address only picks the interface: an impostor on [::1] with a
// trusted certificate for other names, reached as [::1%<lo's index>], fails
// the start at the certificate and never sees the upgrade.
TEST_F(RemoteTls, AnImpostorOnAZonedAddressFailsTheStart) {
  if (testsupport::read_file("/proc/net/if_inet6").find("00000000000000000000000000000001") == std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback address here";
  testsupport::TempDir dir;
  auto ca = testsupport::make_test_ca(dir.path);  // localhost and 127.0.0.1 only
  testsupport::PyBackend impostor(&ca, "::1");
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto r = call_start(
      {{"session", "zoned"},
       {"url", "wss://[::1%" + std::to_string(if_nametoindex("lo")) + "]:" + std::to_string(impostor.port())}});
  EXPECT_EQ(tooltest::error_text(r), "relay: certificate verify failed (SSL routines)");
  EXPECT_FALSE(registered_id());
  EXPECT_EQ(impostor.events().size(), 1u) << "\"listening\" only: no upgrade came through";
}

TEST_F(RemoteTls, SecureRelayWithTheTestCa) {
  testsupport::TempDir dir;
  auto ca = testsupport::make_test_ca(dir.path);
  testsupport::RelayPeer relay(dir.path, ca, 5);

  // Not trusted yet: the TLS handshake fails.
  setenv("SSL_CERT_FILE", (dir / "nothing.pem").c_str(), 1);
  auto refused = call_start({{"session", "tls"}, {"url", relay.url()}});
  EXPECT_TRUE(tooltest::error_text(refused).starts_with("relay: ")) << tooltest::error_text(refused);
  EXPECT_FALSE(registered_id());

  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto r = call_start({{"session", "tls"}, {"url", relay.url()}, {"max_edge", 800}});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->dump(), R"({"height":500,"ok":true,"session":"tls","width":800})");
  auto closed = [&] {
    auto recs = relay.records();
    return std::any_of(recs.begin(), recs.end(), [](auto& x) { return x["ev"] == "closed"; });
  };
  ASSERT_TRUE(wait_for(closed));
  EXPECT_TRUE(wait_for([&] { return !registered_id() && !marker(); }));

  auto recs = relay.records();
  ASSERT_EQ(recs[0]["ev"], "open");
  EXPECT_EQ(recs[0]["path"], "/relay/s1");
  for (auto& h : recs[0]["headers"]) {
    std::string name = h[0];
    EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" || name == "Sec-WebSocket-Key" ||
                name == "Sec-WebSocket-Version")
        << name;
  }
  std::vector<std::string> frames, sent_texts;
  bool joined = false, key_after_join = false;
  for (auto& rec : recs) {
    if (rec["ev"] == "sent" && rec["data"] == R"({"t": "join"})") joined = true;
    if (rec["ev"] == "text") sent_texts.push_back(rec["data"]);
    if (rec["ev"] != "binary") continue;
    auto bytes = util::base64::decode(rec["b64"].get<std::string>());
    ASSERT_TRUE(bytes);
    frames.push_back(std::move(*bytes));
    if (joined && frames.back()[0] == 1) key_after_join = true;
  }
  ASSERT_GE(sent_texts.size(), 3u);
  EXPECT_EQ(sent_texts[0], R"({"display":{"h":1000.0,"w":1600.0},"h":500,"t":"hello","w":800})");
  EXPECT_EQ(sent_texts[1], R"({"id":"p1","t":"pong"})");
  EXPECT_EQ(sent_texts.back(), kByeEnded);
  EXPECT_TRUE(key_after_join);
  EXPECT_EQ(recs.back()["code"], 1005) << "a close frame without a status code";
  check_video(frames, 800, 500);
}

}  // namespace
