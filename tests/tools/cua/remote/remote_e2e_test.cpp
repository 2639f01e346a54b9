// The real binary runs mac:remote_start (test-tool, kept running) against
// the scripted phone relay on loopback: the relay sees hello, the video,
// the pong and bye, and the recorded stream decodes. Hostile relays next:
// a ping nested too deep, a close frame with TCP kept open, a flood of
// large messages while the agent waits in a write, and a flood of valid JSON
// that would cost many times its size once parsed.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "support/relay_peer.h"
#include "support/support.h"
#include "tools/cua/remote/remote.h"
#include "util/base64.h"

namespace {

using nlohmann::json;

// A home with the phone setting on, a simulated Mac whose one display is at
// (40, 30), 1280 × 800 points, and the agent running mac:remote_start
// against `url` for `wait_secs`. A still screen sends no frame after the
// first ones, so no failed send can end a session.
struct PhoneMac {
  testsupport::TempDir dir;
  std::filesystem::path state = dir / "home/Library/Application Support/ai.vornik.agent";

  explicit PhoneMac(bool motion) {
    std::filesystem::create_directories(state);
    testsupport::write_file(state / "settings.json", R"({"remote_ok": true})");
    json world = {{"permissions", {{"screen_recording", true}, {"accessibility", false}}},
                  {"displays", {{{"id", 1}, {"main", true}, {"frame", {40, 30, 1280, 800}}, {"motion", motion}}}},
                  {"home", (dir / "home").string()}};
    testsupport::write_file(dir / "world.json", world.dump());
  }

  testsupport::RunResult start(const std::string& url, const std::string& session, int wait_secs,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = (dir / "home").string();
    env["VORNIK_SIM_MAC"] = (dir / "world.json").string();
    env["VORNIK_LOG"] = "vornik_agent=info";
    auto args = json{{"session", session}, {"url", url}, {"max_edge", 640}}.dump();
    return testsupport::run_agent({"test-tool", "mac:remote_start", args, "--wait-secs", std::to_string(wait_secs)},
                                  env, wait_secs + 60);
  }

  // The agent running mac:remote_start until the relay has made the file
  // done() names (its hostile script has logged its last record), however
  // long a busy machine takes to get there; then it is killed (exit code -1).
  std::filesystem::path done() const { return dir / "relay-done" / "done"; }
  testsupport::RunResult start_until_done(const std::string& url, const std::string& session,
                                          std::map<std::string, std::optional<std::string>> env = {}) {
    std::filesystem::create_directories(done().parent_path());
    env["HOME"] = (dir / "home").string();
    env["VORNIK_SIM_MAC"] = (dir / "world.json").string();
    env["VORNIK_LOG"] = "vornik_agent=info";
    auto args = json{{"session", session}, {"url", url}, {"max_edge", 640}}.dump();
    return testsupport::run_agent_killed({"test-tool", "mac:remote_start", args, "--wait-secs", "480"}, env,
                                         {done().parent_path(), IN_CREATE, 1}, 540);
  }
};

TEST(RemoteE2e, RealBinaryStreamsToTheRelayUntilItSaysStop) {
  PhoneMac mac(true);
  testsupport::RelayPeer relay(mac.dir.path, std::nullopt, 5);
  // The session runs during the pause; the relay stops it after a few frames. Alone it takes a second or
  // two; the pause leaves a machine running the whole suite at once room.
  auto r = mac.start(relay.url("/phone?s=e2e"), "e2e", 10);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The log line of the ended session, then the start's outcome.
  std::string out = r.out;
  ASSERT_FALSE(out.empty());
  out.pop_back();
  std::string last = out.substr(out.rfind('\n') + 1);
  EXPECT_EQ(last, R"({"error":null,"ok":true,"result":{"height":400,"ok":true,"session":"e2e","width":640}})");
  EXPECT_NE(r.out.find("remote session e2e ended: 结束了"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("127.0.0.1:" + std::to_string(relay.port())), std::string::npos)
      << "the relay address is not logged";
  EXPECT_FALSE(std::filesystem::exists(mac.state / "cua_using.json"));

  auto recs = relay.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["path"], "/phone?s=e2e");
  std::vector<std::string> texts;
  size_t frames = 0;
  for (auto& rec : recs) {
    if (rec["ev"] == "text") texts.push_back(rec["data"]);
    if (rec["ev"] == "binary") ++frames;
  }
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"display":{"h":800.0,"w":1280.0},"h":400,"t":"hello","w":640})");
  EXPECT_EQ(texts[1], R"({"id":"p1","t":"pong"})");
  EXPECT_EQ(texts.back(), R"({"t":"bye","why":"结束了"})");
  EXPECT_GE(frames, 8u);
  EXPECT_EQ(recs.back()["ev"], "closed");
}

std::optional<json> record(const std::vector<json>& recs, const std::string& ev, const std::string& at = "") {
  for (const auto& r : recs)
    if (r["ev"] == ev && (at.empty() || r.value("at", "") == at)) return r;
  return std::nullopt;
}

TEST(RemoteE2e, APingNestedTooDeepIsNotJsonAndTheNextPingIsAnswered) {
  PhoneMac mac(false);
  testsupport::RelayPeer relay(mac.dir.path, std::nullopt, 0, {"--script", "deep"});
  auto r = mac.start(relay.url(), "deep", 4);
  ASSERT_EQ(r.exit_code, 0) << "the agent survived: " << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("remote session deep ended: 结束了"), std::string::npos) << r.out;
  std::vector<std::string> texts;
  for (auto& rec : relay.records())
    if (rec["ev"] == "text") texts.push_back(rec["data"]);
  ASSERT_EQ(texts.size(), 3u) << "hello, one pong, bye";
  EXPECT_EQ(texts[1], R"({"id":"after","t":"pong"})");
  EXPECT_EQ(texts[2], R"({"t":"bye","why":"结束了"})");
}

TEST(RemoteE2e, ARelaysCloseFrameEndsTheSessionWhileTcpStaysOpen) {
  PhoneMac mac(false);
  testsupport::RelayPeer relay(
      mac.dir.path, std::nullopt, 0,
      {"--script", "close", "--marker", (mac.state / "cua_using.json").string(), "--done", mac.done().string()});
  // The agent runs until the relay has seen the marker go (or kept past the
  // send limit), however long a busy machine takes: an exit of its own would
  // clear the marker whatever ended the session.
  auto r = mac.start_until_done(relay.url(), "closed");
  EXPECT_NE(r.out.find("remote session closed ended: 结束了"), std::string::npos) << r.out;
  auto recs = relay.records();
  ASSERT_TRUE(record(recs, "sent")) << "the relay sent its close frame: " << json(recs).dump() << r.out;
  auto gone = record(recs, "marker_gone");
  ASSERT_TRUE(gone) << "the session still marked the Mac as driven from the phone 12 s after the close frame" << r.out;
  EXPECT_LT((*gone)["after_s"].get<double>(), 10.0) << "ended by the close frame, not by the 10 s send limit";
}

TEST(RemoteE2e, AFloodingRelayRaisesPeakMemoryByTheReadAheadBoundAndOneMessageAtMost) {
  PhoneMac mac(false);
  testsupport::RelayPeer relay(mac.dir.path, std::nullopt, 0, {"--script", "flood", "--done", mac.done().string()});
  // Freed memory goes back at once, so the peak shows what is held, not what an
  // address sanitizer keeps aside (ignored without one).
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  // The loop waits in a pong until the send limit (10 s) drops the relay; the
  // agent stays up until the relay has read its peak.
  auto r = mac.start_until_done(relay.url(), "flood", {{"ASAN_OPTIONS", options}});
  ASSERT_EQ(r.exit_code, -1) << "the agent ran until the relay was done\n" << r.err.substr(0, 2000);
  auto recs = relay.records();
  auto start = record(recs, "hwm", "start"), end = record(recs, "hwm", "end");
  ASSERT_TRUE(start && end);
  ASSERT_TRUE((*start)["kib"].is_number() && (*end)["kib"].is_number()) << "the relay found the agent";
  int64_t rise_kib = (*end)["kib"].get<int64_t>() - (*start)["kib"].get<int64_t>();
  // Read ahead: 4 MiB and the one text read past it, at most the text limit
  // (a longer one is dropped as it is read, as is every binary message).
  // Beside them a pong of 60 KB going out, buffers, and a sanitizer's shadow
  // of an eighth. Unbounded it was about a GiB.
  const int64_t limit_kib =
      static_cast<int64_t>((tools::cua::remote::Timings{}.inbox_bytes + tools::cua::remote::Timings{}.text_limit) /
                           1024) +
      (10 << 10);
  EXPECT_LT(rise_kib, limit_kib) << "start " << *start << " end " << *end;
  std::cerr << "peak rise " << rise_kib << " KiB (limit " << limit_kib << ")\n";
  size_t sent = std::count_if(recs.begin(), recs.end(), [](auto& x) { return x["ev"] == "sent"; });
  EXPECT_GE(sent, 1u) << "the flood began";
  EXPECT_LT(sent, 600u) << "the agent stopped reading at its bound";
}

// Texts of valid JSON, `[{},{},…]`: 8 of 15 MB (about 5 million values
// each) and 128 at the text limit (about 21,800 values each). Unbounded, 8
// such texts took the agent to a 1.66 GB peak and left 1.45 GB held after
// the session.
TEST(RemoteE2e, AValidJsonFloodRaisesPeakMemoryByTheReadAheadAndOneParsedTextAndLeavesNothingHeld) {
  PhoneMac mac(false);
  const size_t text_limit = tools::cua::remote::Timings{}.text_limit;
  const size_t inbox_bytes = tools::cua::remote::Timings{}.inbox_bytes;
  testsupport::RelayPeer relay(mac.dir.path, std::nullopt, 0,
                               {"--script", "jsonflood", "--text-limit", std::to_string(text_limit), "--marker",
                                (mac.state / "cua_using.json").string(), "--done", mac.done().string()});
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  auto r = mac.start_until_done(relay.url(), "jsonflood", {{"ASAN_OPTIONS", options}});
  ASSERT_EQ(r.exit_code, -1) << "the agent ran until the relay was done\n" << r.err.substr(0, 2000);
  // The session's end shows in its bye and the marker gone (its log line may
  // come after the kill).
  auto recs = relay.records();
  ASSERT_TRUE(record(recs, "rss", "end")) << json(recs).dump().substr(0, 2000);
  auto kib = [&](const std::string& ev, const std::string& at) -> int64_t {
    auto rec = record(recs, ev, at);
    if (!rec || !(*rec)["kib"].is_number()) return -1;
    return (*rec)["kib"].get<int64_t>();
  };
  int64_t hwm_start = kib("hwm", "start"), hwm_end = kib("hwm", "end");
  int64_t rss_start = kib("rss", "start"), rss_end = kib("rss", "end");
  ASSERT_TRUE(hwm_start > 0 && hwm_end > 0 && rss_start > 0 && rss_end > 0) << json(recs).dump().substr(0, 2000);
  EXPECT_TRUE((*record(recs, "rss", "end"))["marker_gone"].get<bool>()) << "the session ended";
  std::vector<std::string> texts;
  for (auto& rec : recs)
    if (rec["ev"] == "text") texts.push_back(rec["data"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"id":"after","t":"pong"})"), texts.end())
      << "the ping after the flood was answered";
  EXPECT_EQ(texts.back(), R"({"t":"bye","why":"结束了"})");

  // The peak rises by the read-ahead (texts at the limit waiting in the inbox,
  // one more being read), one text's values parsed (each about 100 bytes
  // once built, before the count refuses the text), and buffers and a
  // sanitizer's shadow beside them.
  const size_t text_values = tools::cua::remote::Timings{}.text_values;
  const int64_t rise_limit_kib =
      static_cast<int64_t>((inbox_bytes + text_limit + text_values * 128) / 1024) + (10 << 10);
  EXPECT_LT(hwm_end - hwm_start, rise_limit_kib) << "peak " << hwm_start << " -> " << hwm_end << " KiB";
  // Nothing of the flood is held once the session is over (beside what a
  // sanitizer's allocator caches and its shadow pages keep).
  constexpr int64_t kHeldLimitKib = testsupport::kAddressSanitizer ? 16 << 10 : 4 << 10;
  EXPECT_LT(rss_end - rss_start, kHeldLimitKib) << "resident " << rss_start << " -> " << rss_end << " KiB";
  std::cerr << "peak rise " << hwm_end - hwm_start << " KiB (limit " << rise_limit_kib << "), held after the session "
            << rss_end - rss_start << " KiB (limit " << kHeldLimitKib << ")\n";
}

}  // namespace
