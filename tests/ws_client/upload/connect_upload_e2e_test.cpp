// `vornik-agent connect` against the project's loopback backend: the
// preflight runs before the first session without waiting for a slow Screen
// Recording prompt, and an upload arrives whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <random>

#include "support/backend_peer.h"
#include "support/support.h"
#include "util/base64.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::TempDir;

namespace {

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::vector<json> frames(const testsupport::PyBackend& backend) {
  std::vector<json> out;
  for (auto& t : backend.texts()) out.push_back(json::parse(t));
  return out;
}

TEST(ConnectUploadE2e, PreflightThenRegisterThenAnUploadThroughTheBackend) {
  TempDir home;
  const char* folders[] = {"Desktop", "Documents", "Downloads", "Library/Mobile Documents/com~apple~CloudDocs"};
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::map<int, std::string> watched;
  for (const char* f : folders) {
    fs::create_directories(home / f);
    watched[inotify_add_watch(in, (home / f).c_str(), IN_OPEN)] = f;
  }
  testsupport::write_file(home / "Library/Application Support/ai.vornik.agent/state.json",
                          R"({"device_id":"dev-e2e","device_token":"tok-e2e"})");
  const fs::path requests = home / "requests.log";
  testsupport::write_file(
      home / "world.json",
      json({{"permissions", {{"accessibility", false}, {"screen_recording", false}}},
            {"requests", {{"accessibility", "grant"}, {"screen_recording", "grant"}, {"log", requests.string()}}},
            {"faults", {{"screen_recording_request", {{"delay_ms", 120000}}}}}})
          .dump());

  testsupport::PyBackend backend;
  testsupport::BackgroundProgram agent({testsupport::agent_bin(), "connect"},
                                       {{"HOME", home.path.string()},
                                        {"VORNIK_SIM_MAC", (home / "world.json").string()},
                                        {"VORNIK_BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend.port())},
                                        {"VORNIK_DISABLE_AUTO_UPDATE", "1"},
                                        {"VORNIK_AGENT_TOKEN_FILE", std::nullopt},
                                        {"VORNIK_SESSION_TOKEN", std::nullopt},
                                        {"VORNIK_UPDATE_URL", std::nullopt},
                                        {"VORNIK_LOG", std::nullopt}});

  // Registered while the Screen Recording prompt still waits (two minutes).
  ASSERT_TRUE(backend.wait_until([&] { return !backend.texts().empty(); }));
  json reg = frames(backend)[0];
  EXPECT_EQ(reg["type"], "register");
  EXPECT_EQ(reg["tcc"], json({{"accessibility", true}, {"screen_recording", false}, {"automation", json::object()}}));
  std::string asked = testsupport::read_file(requests);
  EXPECT_NE(asked.find("screen_recording\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("accessibility\n"), std::string::npos) << asked;

  std::map<std::string, int> opens;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_OPEN) && e->len == 0) ++opens[watched[e->wd]];
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(in);
  EXPECT_EQ(opens, (std::map<std::string, int>{{folders[0], 1}, {folders[1], 1}, {folders[2], 1}, {folders[3], 1}}));

  // A 5 MiB file goes out in three chunks and arrives whole.
  std::mt19937_64 gen(7);
  std::string data(5u << 20, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  testsupport::write_file(home / "work/data.bin", data);
  backend.send_text(json({{"type", "upload_request"},
                          {"request_id", "e2e-1"},
                          {"paths", {"data.bin"}},
                          {"workspace_root", (home / "work").string()}})
                        .dump());
  ASSERT_TRUE(backend.wait_until(
      [&] {
        for (auto& f : frames(backend))
          if (f["type"] == "upload_complete") return true;
        return false;
      },
      30));
  std::string got;
  std::vector<uint64_t> seqs;
  bool ended = false;
  for (auto& f : frames(backend)) {
    if (f.value("request_id", "") != "e2e-1") continue;
    EXPECT_FALSE(ended) << "a frame after the end frame";
    if (f["type"] == "upload_chunk") {
      seqs.push_back(f["seq"]);
      got += *util::base64::decode(f["content_b64"].get<std::string>());
    } else {
      ended = true;
      EXPECT_EQ(f, json::parse(R"({"type":"upload_complete","request_id":"e2e-1","files":[{"rel_path":"data.bin",)"
                               R"("size":5242880,"mime":"application/octet-stream"}]})"));
    }
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(sha256(got), sha256(data));
}

}  // namespace
