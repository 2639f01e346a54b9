#include "updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "support/http_peer.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "util/log.h"

using nlohmann::json;
using testsupport::HttpPeer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

size_t count_path(const std::vector<json>& reqs, const std::string& path) {
  size_t n = 0;
  for (auto& r : reqs) n += r["path"] == path;
  return n;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(UpdaterVersions, IsNewerReadsDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  for (auto [a, b, newer] : std::vector<Case>{{"0.2.31", "0.2.31", false},
                                              {"0.2.4", "0.2.31", false},
                                              {"0.3", "0.2.31", true},
                                              {"0.2.31.1", "0.2.31", true},
                                              {"0.2.31.0", "0.2.31", false},
                                              {"1.0.0-beta", "0.2.31", true},
                                              {"0.2.32-rc1", "0.2.31", false},
                                              {"beta.1", "0.0.9", true},
                                              {"+1.0", "0.9", true},
                                              {"", "0", false},
                                              {"4294967296.0", "1.0", false},
                                              {"4294967295", "4294967294", true},
                                              {"1..2", "1.0.1", true},
                                              {"0.2.31", "0.2.31.0.1", false}})
    EXPECT_EQ(updater::is_newer(a, b), newer) << a << " vs " << b;
}

TEST(UpdaterManifest, ReaderRulesAndDefaults) {
  auto m = updater::parse_manifest(
      R"({"latest":"0.3.0","min_supported":null,"extra":[1],"urls":{"x86_64-apple-darwin":{"url":"u","sha256":"s","more":1},)"
      R"("x86_64-apple-darwin":{"url":"u2","sha256":"s2"}}})");
  ASSERT_TRUE(m) << m.error().long_text();
  EXPECT_EQ(m->latest, "0.3.0");
  EXPECT_FALSE(m->min_supported);
  EXPECT_FALSE(m->release_notes_url);
  ASSERT_EQ(m->urls.size(), 1u);
  EXPECT_EQ(m->urls.at("x86_64-apple-darwin").url, "u2") << "a target given twice keeps its last entry";

  auto positional = updater::parse_manifest(R"(["0.4","0.1","https://notes.invalid",{"t":["u","s"]}])");
  ASSERT_TRUE(positional) << positional.error().long_text();
  EXPECT_EQ(positional->min_supported, "0.1");
  EXPECT_EQ(positional->urls.at("t").sha256, "s");

  struct Bad {
    const char* text;
    const char* cause;
  };
  for (auto [text, cause] : std::vector<Bad>{
           {R"({"latest":"1"})", "missing field `urls`"},
           {R"({"latest":1,"urls":{}})", "invalid type: integer `1`, expected a string"},
           {R"({"latest":"1","latest":"2","urls":{}})", "duplicate field `latest`"},
           {R"({"latest":"1","urls":{"t":{"url":"u"}}})", "missing field `sha256`"},
           {R"({"latest":"1","urls":{"t":{"url":"u","url":"v","sha256":"s"}}})", "duplicate field `url`"},
           {R"({"latest":"1","urls":[]})", "invalid type: sequence, expected a map"},
           {R"(["1",null,null])", "invalid length 3, expected struct VersionManifest with 4 elements"},
           {R"("1")", "invalid type: string \"1\", expected struct VersionManifest"},
       }) {
    auto r = updater::parse_manifest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().long_text(), cause) << text;
  }
  EXPECT_FALSE(updater::parse_manifest("not json"));
}

TEST(UpdaterManifest, AddressComesFromTheEnvironmentEvenEmpty) {
  unsetenv("VORNIK_UPDATE_URL");
  EXPECT_EQ(updater::manifest_url(), "https://updates.vornik.invalid/agent/version.json");
  setenv("VORNIK_UPDATE_URL", "", 1);
  EXPECT_EQ(updater::manifest_url(), "");
  setenv("VORNIK_UPDATE_URL", "https://127.0.0.1:1/m.json", 1);
  EXPECT_EQ(updater::manifest_url(), "https://127.0.0.1:1/m.json");
  unsetenv("VORNIK_UPDATE_URL");
  EXPECT_EQ(updater::target_key(), "x86_64-apple-darwin");
}

class UpdaterCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir = new TempDir;
    ca = new testsupport::TestCa(testsupport::make_test_ca(ca_dir->path));
  }
  static void TearDownTestSuite() {
    delete ca;
    delete ca_dir;
  }

  void SetUp() override {
    peer = std::make_unique<HttpPeer>(dir.path, *ca);
    setenv("SSL_CERT_FILE", ca->ca_cert.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("VORNIK_UPDATE_URL", (peer->base_url() + "/agent/version.json").c_str(), 1);
    logs = testsupport::capture_logs();
    auto c = util::http::Client::build({});
    ASSERT_TRUE(c);
    client = std::make_unique<util::http::Client>(std::move(*c));
    binary = "#!/bin/sh\necho new agent\n";
    sha = updater::sha256_hex(binary);
    write_file(dir / "bin", binary);
  }
  void TearDown() override {
    unsetenv("VORNIK_UPDATE_URL");
    unsetenv("SSL_CERT_FILE");
  }

  static void write_file(const fs::path& p, std::string_view s) { testsupport::write_file(p, s); }

  // A manifest offering `latest` with the test binary under this build's target.
  void offer(const std::string& latest, const std::string& digest, json extra_routes = json::object()) {
    json manifest = {{"latest", latest},
                     {"urls", {{updater::target_key(), {{"url", peer->base_url() + "/bin"}, {"sha256", digest}}}}}};
    json routes = {{"/agent/version.json", {{"body", manifest.dump()}}},
                   {"/bin", {{"body_file", (dir / "bin").string()}}}};
    routes.update(extra_routes);
    peer->set_routes(routes);
  }

  fs::path cache() const { return dir / "home" / ".vornik-agent" / "cache"; }

  util::Result<fs::path> download(const std::string& digest, updater::Timings t = {}) {
    return updater::download_and_verify(*client, {peer->base_url() + "/bin", digest}, t);
  }

  static inline TempDir* ca_dir = nullptr;
  static inline testsupport::TestCa* ca = nullptr;
  TempDir dir;
  std::unique_ptr<HttpPeer> peer;
  std::unique_ptr<util::http::Client> client;
  std::shared_ptr<testsupport::LogCapture> logs;
  std::string binary, sha;
};

TEST_F(UpdaterCheck, ManifestFailuresNameTheirStep) {
  updater::Timings t;
  auto check = [&] { return updater::try_update_once(*client, t); };

  peer->set_routes({{"/agent/version.json", {{"status", 404}}}});
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "manifest GET returned 404 Not Found");

  peer->set_routes({{"/agent/version.json", {{"body", "{"}}}});
  r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "manifest JSON parse");
  peer->set_routes({{"/agent/version.json", {{"body", R"({"latest":2,"urls":{}})"}}}});
  EXPECT_EQ(check().error().short_text(), "manifest JSON parse");
  // A manifest is a small document: a good one padded past 1 MiB is not read.
  const std::string padded = R"({"latest":"0.2.31","urls":{}})" + std::string(1 << 20, ' ');
  peer->set_routes({{"/agent/version.json", {{"body", padded}, {"chunked", true}}}});
  r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "manifest body read");
  EXPECT_NE(r.error().long_text().find("longer than 1048576 bytes"), std::string::npos) << r.error().long_text();

  // Newer, but nothing for this build: only then is the target looked up.
  peer->set_routes(
      {{"/agent/version.json", {{"body", R"({"latest":"9.0","urls":{"aarch64-apple-darwin":["u","s"]}})"}}}});
  EXPECT_EQ(check().error().short_text(), "manifest has no entry for target x86_64-apple-darwin");
  peer->set_routes({{"/agent/version.json", {{"body", R"({"latest":")" VORNIK_VERSION R"(","urls":{}})"}}}});
  ASSERT_TRUE(check());
  EXPECT_EQ(*check(), updater::Outcome::NothingToDo);
  EXPECT_TRUE(
      logs->has("no update — current is at or ahead of manifest current=" VORNIK_VERSION " latest=" VORNIK_VERSION));

  peer->set_routes(
      {{"/agent/version.json", {{"body", R"({"latest":")" VORNIK_VERSION R"(","min_supported":"0.3.0","urls":{}})"}}}});
  ASSERT_TRUE(check());
  EXPECT_TRUE(logs->has(
      "WARN this binary is BELOW manifest min_supported — connection may be refused; auto-update will replace it "
      "current=" VORNIK_VERSION " min_supported=0.3.0 latest=" VORNIK_VERSION " release_notes=None"));

  auto n = peer->requests().size();
  setenv("VORNIK_UPDATE_URL", "", 1);
  EXPECT_EQ(check().error().short_text(), "manifest GET ");
  EXPECT_EQ(peer->requests().size(), n);
}

TEST_F(UpdaterCheck, ManifestOnlyOverHttpsOrLoopback) {
  updater::Timings t;
  // Plain http to a host that is not loopback: refused before any lookup.
  std::string far = "http://updates.example.invalid/agent/version.json";
  auto r = updater::fetch_manifest(*client, far, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "manifest GET " + far);
  EXPECT_NE(r.error().long_text().find("refusing manifest address"), std::string::npos);
  EXPECT_EQ(updater::fetch_manifest(*client, "ftp://127.0.0.1/m", t).error().short_text(),
            "manifest GET ftp://127.0.0.1/m");

  // A redirect away from https counts the same.
  std::string manifest = R"({"latest":"0.1","urls":{}})";
  peer->set_routes({{"/agent/version.json", {{"status", 302}, {"location", far}}},
                    {"/local", {{"status", 302}, {"location", "http://127.0.0.1:1/x"}}},
                    {"/ok", {{"body", manifest}}}});
  std::string start = peer->base_url() + "/agent/version.json";
  r = updater::fetch_manifest(*client, start, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "manifest GET " + start);
  EXPECT_NE(r.error().long_text().find(far), std::string::npos);

  // Loopback over plain http is what tests and local setups use.
  TempDir plain_dir;
  HttpPeer plain(plain_dir.path);
  plain.set_routes({{"/m", {{"body", manifest}}}});
  auto ok = updater::fetch_manifest(*client, plain.base_url() + "/m", t);
  ASSERT_TRUE(ok) << ok.error().long_text();
  EXPECT_EQ(ok->latest, "0.1");
}

TEST_F(UpdaterCheck, DownloadVerifiesCachesAndReusesTheBinary) {
  offer("0.3.0", sha);
  auto p = download(sha);
  ASSERT_TRUE(p) << p.error().long_text();
  EXPECT_EQ(*p, cache() / sha);
  EXPECT_EQ(testsupport::read_file(*p), binary);
  struct stat st;
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(logs->has("update binary verified + cached path=" + p->string()));
  EXPECT_EQ(count_path(peer->requests(), "/bin"), 1u);

  // Cached and intact: no request for the binary.
  ASSERT_TRUE(download(sha));
  EXPECT_EQ(count_path(peer->requests(), "/bin"), 1u);
  EXPECT_TRUE(logs->has("update binary already cached + verified sha=" + sha));

  // Corrupted in the cache: removed, fetched again.
  testsupport::write_file(*p, "garbage");
  ASSERT_TRUE(download(sha));
  EXPECT_EQ(count_path(peer->requests(), "/bin"), 2u);
  EXPECT_EQ(testsupport::read_file(*p), binary);
}

TEST_F(UpdaterCheck, BadDigestsNeverTouchTheCache) {
  offer("0.3.0", sha);
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(cache());
  // A file under the lower-case name exists: the upper-case digest must not use it.
  testsupport::write_file(cache() / sha, binary);
  auto before = entries(cache());

  for (std::string bad : {upper, std::string("../../../evil"), std::string("/tmp/x"), std::string(63, 'a')}) {
    auto r = download(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().long_text(), "sha256 mismatch: manifest=" + bad + ", downloaded=" + sha);
    EXPECT_EQ(entries(cache()), before) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "home" / "evil"));

  // A digest of other bytes: refused, nothing written.
  fs::remove(cache() / sha);
  std::string other = updater::sha256_hex("other");
  auto r = download(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "sha256 mismatch: manifest=" + other + ", downloaded=" + sha);
  EXPECT_TRUE(entries(cache()).empty());
}

TEST_F(UpdaterCheck, BinaryRequestFailures) {
  offer("0.3.0", sha, {{"/bin", {{"status", 404}}}});
  EXPECT_EQ(download(sha).error().long_text(), "binary GET returned 404 Not Found");

  // Past the limit: refused while reading, whether announced or streamed.
  offer("0.3.0", sha, {{"/bin", {{"fill", {{"byte", "a"}, {"count", 10}}}, {"length", (256 << 20) + 1}}}});
  auto big = download(sha);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().short_text(), "binary body read");
  EXPECT_EQ(big.error().long_text(), "binary body read: response body longer than 268435456 bytes");

  offer("0.3.0", sha, {{"/bin", {{"fill", {{"byte", "a"}, {"count", 5000}}}, {"chunked", true}}}});
  updater::Timings small;
  small.max_binary = 4096;
  EXPECT_EQ(download(sha, small).error().short_text(), "binary body read");
  EXPECT_TRUE(entries(cache()).empty());

  std::string dead = "https://127.0.0.1:1/bin";
  EXPECT_EQ(updater::download_and_verify(*client, {dead, sha}, {}).error().short_text(), "binary GET " + dead);

  unsetenv("HOME");
  EXPECT_EQ(download(sha).error().short_text(), "HOME unset — can't pick cache dir");
  setenv("HOME", (dir / "home").c_str(), 1);

  // The cache folder cannot be made: a file stands where a folder should be.
  fs::remove_all(dir / "home");
  testsupport::write_file(dir / "home" / ".vornik-agent", "file");
  EXPECT_EQ(download(sha).error().short_text(), "mkdir -p " + cache().string());
}

// A process that may write in the cache folder or beside the executable keeps
// putting a link to a victim file at the two names a check writes, the cache
// file and the staging file, while checks run. Whatever moment a link lands,
// the victim keeps its mode and its bytes.
TEST_F(UpdaterCheck, LinksSwappedInAtTheCacheAndStagingNamesNeverReachAVictim) {
  offer("0.3.0", sha);
  fs::create_directories(cache());
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "the victim's own bytes");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const fs::path exe_dir = dir / "exe-folder";
  fs::create_directories(exe_dir);
  const fs::path exe = exe_dir / "vornik-agent";
  write_file(exe, "the old agent");
  const fs::path staging = exe_dir / (".vornik-agent.update-" + std::to_string(getpid()));

  // One racer per name: the moment a file stands there, a link is renamed over it.
  std::atomic<bool> stop{false};
  std::atomic<size_t> swaps{0};
  auto race = [&](fs::path name) {
    const fs::path tmp = name.parent_path() / ".racer-link";
    while (!stop) {
      struct stat st;
      if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ::unlink(tmp.c_str());
      if (::symlink(victim.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), name.c_str()) == 0) ++swaps;
    }
  };
  std::thread cache_racer(race, cache() / sha), staging_racer(race, staging);

  // Counts the steps after which the victim's mode had changed, and puts it back.
  auto victim_changed = [&] {
    struct stat st;
    if (lstat(victim.c_str(), &st) != 0) return true;
    if ((st.st_mode & 07777) == 0600) return false;
    chmod(victim.c_str(), 0600);
    return true;
  };
  constexpr int kChecks = 400;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int checks = 0, failed = 0, at_cache = 0, at_staging = 0;
  for (; checks < kChecks && std::chrono::steady_clock::now() < give_up; ++checks) {
    failed += !download(sha);
    at_cache += victim_changed();
    failed += !updater::atomic_replace(dir / "bin", sha, exe);
    at_staging += victim_changed();
  }
  stop = true;
  cache_racer.join();
  staging_racer.join();
  RecordProperty("checks", checks);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("failed_steps", failed);
  RecordProperty("victim_changed_at_cache", at_cache);
  RecordProperty("victim_changed_at_staging", at_staging);
  EXPECT_EQ(at_cache, 0) << "checks that made the victim executable through the cache name, of " << checks;
  EXPECT_EQ(at_staging, 0) << "checks that made the victim executable through the staging name, of " << checks;
  EXPECT_EQ(testsupport::read_file(victim), "the victim's own bytes");
  EXPECT_GE(checks, 50) << "too few checks ran to race";
  EXPECT_GT(swaps.load(), 0u);
}

// Whatever stands at the cache name or the staging name, a folder included, is
// removed as a file would be and the check goes through, the next one as well;
// a link inside such a folder is removed, never followed.
TEST_F(UpdaterCheck, AFolderInTheWayAtTheCacheOrStagingNameIsRemoved) {
  offer("0.3.0", sha);
  const fs::path outside = dir / "outside";
  write_file(outside / "keep.txt", "kept");
  const fs::path exe_dir = dir / "exe-folder";
  const fs::path exe = exe_dir / "vornik-agent";
  const fs::path staging = exe_dir / (".vornik-agent.update-" + std::to_string(getpid()));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a folder tree",
       [](const fs::path& p) {
         write_file(p / "a", "a");
         write_file(p / "sub" / "deeper" / "b", "b");
       }},
      {"a folder holding links out",
       [&](const fs::path& p) {
         fs::create_directories(p / "sub");
         fs::create_directory_symlink(outside, p / "sub" / "folder-link");
         fs::create_symlink(outside / "keep.txt", p / "file-link");
       }},
  };
  for (const auto& [what, plant] : cases) {
    fs::create_directories(cache());
    write_file(exe, "the old agent");
    plant(cache() / sha);
    plant(staging);
    for (int check = 0; check < 2; ++check) {
      auto cached = download(sha);
      ASSERT_TRUE(cached) << what << ": " << cached.error().long_text();
      EXPECT_EQ(testsupport::read_file(*cached), binary) << what;
      auto replaced = updater::atomic_replace(*cached, sha, exe);
      ASSERT_TRUE(replaced) << what << ": " << replaced.error().long_text();
      EXPECT_EQ(testsupport::read_file(exe), binary) << what;
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << what;
    }
    EXPECT_EQ(testsupport::read_file(outside / "keep.txt"), "kept") << what;
    fs::remove(cache() / sha);
  }
}
