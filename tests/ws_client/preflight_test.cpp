// The permission preflight against the simulated Mac: requests recorded by
// the stand-ins, folder opens seen through inotify.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/sim_mac.h"
#include "support/support.h"
#include "util/log.h"
#include "ws_client/ws_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::TempDir;

namespace {

const char* const kFolders[] = {"Desktop", "Documents", "Downloads", "Library/Mobile Documents/com~apple~CloudDocs"};

testsupport::LogCapture& preflight_logs() {
  static const auto l = testsupport::capture_logs("debug");
  return *l;
}

size_t log_count(std::string_view piece) { return preflight_logs().count(piece); }

// Counts directory opens of the watched folders.
struct OpenWatch {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::map<int, std::string> names;
  std::map<std::string, int> opens;

  void watch(const fs::path& dir, const std::string& name) {
    int wd = inotify_add_watch(fd, dir.c_str(), IN_OPEN);
    if (wd >= 0) names[wd] = name;
  }
  std::map<std::string, int> drain() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // An event about the watched folder itself (no name): the folder was opened.
        if ((e->mask & IN_OPEN) && e->len == 0) ++opens[names[e->wd]];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return opens;
  }
  ~OpenWatch() { close(fd); }
};

struct Preflight : ::testing::Test {
  TempDir home;
  testsupport::SimMac mac;
  fs::path requests = mac.dir / "requests.log";
  OpenWatch watch;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  void SetUp() override {
    preflight_logs().clear();
    setenv("HOME", home.path.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  void make_folders(bool with_icloud = true) {
    for (const char* f : kFolders) {
      if (!with_icloud && std::string_view(f).starts_with("Library")) continue;
      fs::create_directories(home / f);
      watch.watch(home / f, f);
    }
  }
  void world(bool granted, int screen_request_delay_ms = 0) {
    json w = {{"permissions", {{"accessibility", granted}, {"screen_recording", granted}}},
              {"requests", {{"screen_recording", "grant"}, {"accessibility", "grant"}, {"log", requests.string()}}}};
    if (screen_request_delay_ms) w["faults"] = {{"screen_recording_request", {{"delay_ms", screen_request_delay_ms}}}};
    mac.set(w);
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    if (!fs::exists(requests)) return out;
    std::istringstream in(testsupport::read_file(requests));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool wait_requested(size_t n) const {
    return testsupport::wait_until([&] { return requested().size() >= n; });
  }
  json permissions() const { return json::parse(testsupport::read_file(mac.file))["permissions"]; }
};

TEST_F(Preflight, MissingPermissionsAreRequestedAndTheFoldersOpenedOnce) {
  world(false);
  make_folders();
  ws_client::tcc_preflight();
  ASSERT_TRUE(wait_requested(2));
  auto r = requested();
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"accessibility", "screen_recording"}));
  // The stand-ins granted what was asked (written back to the world file).
  testsupport::wait_until([&] { return permissions().value("screen_recording", false); });
  EXPECT_EQ(permissions(), json({{"accessibility", true}, {"screen_recording", true}}));
  EXPECT_EQ(log_count(" INFO TCC preflight: screen_recording not granted, requesting"), 1u);
  EXPECT_EQ(log_count(" INFO TCC preflight: accessibility not granted, requesting"), 1u);
  EXPECT_EQ(watch.drain(),
            (std::map<std::string, int>{{kFolders[0], 1}, {kFolders[1], 1}, {kFolders[2], 1}, {kFolders[3], 1}}));
}

TEST_F(Preflight, GrantedAsksNothingButStillOpensTheFolders) {
  world(true);
  make_folders();
  ws_client::tcc_preflight();
  // Every request is logged before it starts, on the calling thread, so no
  // request can still be on its way once the call has returned without a line.
  EXPECT_EQ(log_count("TCC preflight"), 0u);
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(watch.drain(),
            (std::map<std::string, int>{{kFolders[0], 1}, {kFolders[1], 1}, {kFolders[2], 1}, {kFolders[3], 1}}));
}

TEST_F(Preflight, AMissingICloudFolderLeavesTheOtherThree) {
  world(true);
  make_folders(false);
  ws_client::tcc_preflight();
  EXPECT_EQ(watch.drain(), (std::map<std::string, int>{{kFolders[0], 1}, {kFolders[1], 1}, {kFolders[2], 1}}));
}

TEST_F(Preflight, WithoutHomeTheFoldersAreSkipped) {
  world(true);
  make_folders();
  unsetenv("HOME");
  ws_client::tcc_preflight();
  EXPECT_TRUE(watch.drain().empty());
}

TEST_F(Preflight, ABlockingScreenRecordingRequestDoesNotHoldItUp) {
  world(false, 60000);
  make_folders();
  auto done = std::async(std::launch::async, [] { ws_client::tcc_preflight(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the preflight waited for the screen recording prompt";
  // The accessibility request and the folders came after the request was started.
  EXPECT_EQ(permissions(), json({{"accessibility", true}, {"screen_recording", false}}));
  EXPECT_EQ(watch.drain().size(), 4u);
  ASSERT_TRUE(wait_requested(2));
}

}  // namespace
