// The real binary runs mac:remote_start (test-tool, kept running) against
// the scripted phone relay on loopback: the relay sees hello, the video,
// the pong and bye, and the recorded stream decodes.
#include <gtest/gtest.h>

#include "support/relay_peer.h"
#include "support/support.h"
#include "util/base64.h"

namespace {

using nlohmann::json;

TEST(RemoteE2e, RealBinaryStreamsToTheRelayUntilItSaysStop) {
  testsupport::TempDir dir;
  auto state = dir / "home/Library/Application Support/ai.vornik.agent";
  std::filesystem::create_directories(state);
  testsupport::write_file(state / "settings.json", R"({"remote_ok": true})");
  json world = {{"permissions", {{"screen_recording", true}, {"accessibility", false}}},
                {"displays", {{{"id", 1}, {"main", true}, {"frame", {40, 30, 1280, 800}}, {"motion", true}}}},
                {"home", (dir / "home").string()}};
  testsupport::write_file(dir / "world.json", world.dump());
  testsupport::RelayPeer relay(dir.path, std::nullopt, 5);

  auto args = json{{"session", "e2e"}, {"url", relay.url("/phone?s=e2e")}, {"max_edge", 640}}.dump();
  // The session runs during the pause; the relay stops it after a few frames. Alone it takes a second or
  // two; the pause leaves a machine running the whole suite at once room.
  auto r = testsupport::run_agent({"test-tool", "mac:remote_start", args, "--wait-secs", "10"},
                                  {{"HOME", (dir / "home").string()},
                                   {"VORNIK_SIM_MAC", (dir / "world.json").string()},
                                   {"VORNIK_LOG", "vornik_agent=info"}},
                                  60);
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
  EXPECT_FALSE(std::filesystem::exists(state / "cua_using.json"));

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

}  // namespace
