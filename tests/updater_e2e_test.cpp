// The updater task in a process of its own (tests/peers/agent_task_host.cpp),
// so it can replace that process's executable and end it as it ends the agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/http_peer.h"
#include "support/support.h"
#include "updater.h"
#include "util/fd.h"

using nlohmann::json;
using testsupport::HttpPeer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::string host_bin() { return std::string(VORNIK_TEST_PEER_BIN) + "/agent_task_host"; }

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// One step past this build's version: what a newer release is numbered.
const std::string kNewer = VORNIK_VERSION ".1";

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class UpdaterTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users (the unprivileged run below) must reach these files.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    ca = testsupport::make_test_ca(dir.path);
    fs::create_directories(dir / "peer");
    peer = std::make_unique<HttpPeer>(dir / "peer", ca);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::copy_file(host_bin(), exe());
    original = testsupport::read_file(exe());
    binary = "#!/bin/sh\necho new agent\n";
    testsupport::write_file(dir / "peer" / "new-agent", binary);
  }

  fs::path exe() const { return dir / "bin" / "vornik-agent"; }

  void offer(const std::string& latest) {
    json manifest = {{"latest", latest},
                     {"urls",
                      {{updater::target_key(),
                        {{"url", peer->base_url() + "/dl/new-agent"}, {"sha256", updater::sha256_hex(binary)}}}}}};
    peer->set_routes({{"/agent/version.json", {{"body", manifest.dump()}}},
                      {"/dl/new-agent", {{"body_file", (dir / "peer" / "new-agent").string()}}}});
  }

  // Runs the copied host through sh, which reports how it ended ("exit=143" for SIGTERM).
  testsupport::RunResult run(std::vector<std::string> prefix, const std::string& first_ms, const std::string& pause_ms,
                             int life_ms) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {"sh", "-c", "\"$0\" \"$@\"; echo exit=$?", exe().string(), "updater", first_ms, pause_ms});
    return testsupport::run_program(argv,
                                    {{"HOME", (dir / "home").string()},
                                     {"VORNIK_UPDATE_URL", peer->base_url() + "/agent/version.json"},
                                     {"SSL_CERT_FILE", ca.ca_cert.string()},
                                     {"SSL_CERT_DIR", std::nullopt},
                                     {"VORNIK_LOG", std::nullopt},
                                     {"NO_COLOR", "1"},
                                     {"VORNIK_TEST_HOST_LIFE_MS", std::to_string(life_ms)}},
                                    60);
  }

  TempDir dir;
  testsupport::TestCa ca;
  std::unique_ptr<HttpPeer> peer;
  std::string original, binary;
};

}  // namespace

TEST_F(UpdaterTask, NewerVersionIsInstalledThenTheProcessTerminatesItself) {
  offer(kNewer);
  auto r = run({}, "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << "ended by SIGTERM\n" << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  struct stat st;
  ASSERT_EQ(stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string available =
      "update available — downloading current=" VORNIK_VERSION " latest=" + kNewer + " target=x86_64-apple-darwin";
  for (const char* line :
       {available.c_str(), "downloading update binary url=", "update binary verified + cached path=",
        "binary replaced — SIGTERM self for launchd re-exec path=", "update applied — signalling self for restart"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("path=" + exe().string()), std::string::npos);
  // Only the executable is left in its folder: the staging file became it.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir / "bin")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"vornik-agent"});
  EXPECT_TRUE(fs::exists(dir / "home" / ".vornik-agent" / "cache" / updater::sha256_hex(binary)));
}

TEST_F(UpdaterTask, EqualOrOlderVersionsAreLeftAlone) {
  for (const char* latest : {VORNIK_VERSION, "0.0.1"}) {
    offer(latest);
    auto r = run({}, "50", "600000", 1500);
    EXPECT_NE(r.out.find("exit=9"), std::string::npos) << latest << "\n" << r.out << r.err;
    EXPECT_EQ(testsupport::read_file(exe()), original) << latest;
    EXPECT_EQ(r.out.find("download"), std::string::npos) << r.out;
  }
  size_t binary_requests = 0;
  for (auto& q : peer->requests()) binary_requests += q["path"] == "/dl/new-agent";
  EXPECT_EQ(binary_requests, 0u);
}

TEST_F(UpdaterTask, FirstCheckAfterTheStartDelayNextAfterThePauseFromTheCheckEnd) {
  peer->set_routes({{"/agent/version.json", {{"status", 404}, {"delay_ms", 300}}}});
  double started = now_s();
  auto r = run({}, "500", "700", 2800);
  EXPECT_NE(r.out.find("exit=9"), std::string::npos) << r.out << r.err;
  auto reqs = peer->requests();
  ASSERT_GE(reqs.size(), 2u) << r.out;
  double first = reqs[0]["time"].get<double>(), second = reqs[1]["time"].get<double>();
  EXPECT_GE(first - started, 0.5);
  EXPECT_GE(second - first, 0.3 + 0.7) << "the pause counts from the end of the slow check";
  EXPECT_NE(r.out.find("WARN update check failed error=manifest GET returned 404 Not Found"), std::string::npos)
      << r.out;
  for (auto& q : reqs) {
    std::string ua;
    for (auto& h : q["headers"])
      if (h[0] == "User-Agent") ua = h[1];
    EXPECT_EQ(ua, "vornik-agent/" VORNIK_VERSION " updater");
  }
}

TEST_F(UpdaterTask, FolderTheProcessCannotWriteFailsAtTheStagingCopyAndRetries) {
  offer(kNewer);
  std::vector<std::string> as_user;
  if (getuid() == 0) {
    // Root writes anywhere: run as nobody, who owns the home folder only.
    auto probe = testsupport::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "cannot drop to an unprivileged user: " << probe.err;
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chown((dir / "home").c_str(), 65534, 65534), 0);
  }
  fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto r = run(as_user, "50", "400", 2000);
  EXPECT_NE(r.out.find("exit=9"), std::string::npos) << r.out << r.err;
  std::string failed =
      "WARN update check failed error=copy to staging " + (dir / "bin").string() + "/.vornik-agent.update-";
  EXPECT_GE(count(r.out, failed), 2u) << "each later check tries again from the start\n" << r.out;
  EXPECT_EQ(testsupport::read_file(exe()), original);
  fs::permissions(dir / "bin", fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(UpdaterTask, StagingCopyIsCheckedAgainBeforeTheRename) {
  // The cache file changed after it was verified: its bytes no longer carry the digest.
  testsupport::write_file(dir / "home" / "cached", "tampered");
  std::string want = updater::sha256_hex(binary);
  auto r = testsupport::run_program({exe().string(), "replace", (dir / "home" / "cached").string(), want});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("sha256 mismatch: manifest=" + want + ", staged=" + updater::sha256_hex("tampered")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testsupport::read_file(exe()), original);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir / "bin")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"vornik-agent"}) << "the refused copy is removed";

  testsupport::write_file(dir / "home" / "cached", binary);
  r = testsupport::run_program({exe().string(), "replace", (dir / "home" / "cached").string(), want});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
}

// The staging name is predictable: a link planted there to another file is
// removed, never written through, so that file stays as it was and the
// executable becomes a file of its own. A FIFO in the cache's place is taken
// for a bad cache file: removed, the binary downloaded, the update installed.
TEST_F(UpdaterTask, APlantedLinkAtTheStagingNameOrAFifoInTheCacheChangesNothingElse) {
  const fs::path victim = dir / "home" / "victim.txt";
  testsupport::write_file(victim, "the victim's own bytes");
  struct stat st;
  ASSERT_EQ(lstat(victim.c_str(), &st), 0);
  const mode_t victim_mode = st.st_mode;
  testsupport::write_file(dir / "home" / "cached", binary);
  const std::string want = updater::sha256_hex(binary);
  // The shell's process id is the host's after the exec, and so is the staging name.
  auto r = testsupport::run_program(
      {"sh", "-c", "ln -s \"$1\" \"$2/.vornik-agent.update-$$\" && exec \"$0\" replace \"$3\" \"$4\"", exe().string(),
       victim.string(), (dir / "bin").string(), (dir / "home" / "cached").string(), want});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(victim), "the victim's own bytes");
  ASSERT_EQ(lstat(exe().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  ASSERT_EQ(lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, victim_mode) << "the victim's mode is its own";

  fs::remove(exe());
  fs::copy_file(host_bin(), exe());
  const fs::path cache = dir / "home" / ".vornik-agent" / "cache";
  fs::create_directories(cache);
  ASSERT_EQ(mkfifo((cache / want).c_str(), 0600), 0);
  offer("0.2.32");
  r = run({}, "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << "installed, then SIGTERM\n" << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  ASSERT_EQ(lstat((cache / want).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

namespace {

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has ended.
std::string dead_pid() {
  auto r = testsupport::run_program({"sh", "-c", "echo $$"});
  return r.out.substr(0, r.out.find('\n'));
}

constexpr const char* kStaging = ".vornik-agent.update-";

}  // namespace

// Each process stages the update under its own id, so no later update writes
// over what a killed one left. The next update removes every such file that
// is this user's own and that no update at work holds locked, and leaves
// everything else of that name alone.
TEST_F(UpdaterTask, StagingFilesKilledUpdatesLeftAreRemovedByTheNextUpdate) {
  offer(kNewer);
  const fs::path victim = dir / "home" / "victim.txt";
  testsupport::write_file(victim, "the victim's own bytes");
  std::vector<util::Fd> held;  // the locks of an update at work in this process
  struct Entry {
    std::string name;
    bool kept;
    std::function<void(const fs::path&)> plant;
  };
  auto file = [](const std::string& bytes) {
    return [bytes](const fs::path& p) { testsupport::write_file(p, bytes); };
  };
  // Ids of no running process: only a lock tells a live update.
  const std::string dead = dead_pid();
  std::vector<Entry> entries = {
      {kStaging + dead, false, file(std::string(100000, 'x'))},
      {kStaging + dead + "2", false, file("")},
      {kStaging + std::to_string(getpid()), true,
       [&](const fs::path& p) {
         testsupport::write_file(p, "being written");
         util::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
         held.push_back(std::move(fd));
       }},
      {std::string(kStaging) + "notes", true, file("not a process's")},
      {kStaging + dead + "3", true, [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {kStaging + dead + "4", true, [&](const fs::path& p) { fs::create_symlink(victim, p); }},
  };
  if (getuid() == 0)
    entries.push_back({kStaging + dead + "5", true, [](const fs::path& p) {
                         testsupport::write_file(p, "another user's");
                         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                       }});
  std::vector<std::string> want = {"vornik-agent"};
  for (const auto& e : entries) {
    e.plant(dir / "bin" / e.name);
    if (e.kept) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());

  auto r = run({}, "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << "installed, then SIGTERM\n" << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  EXPECT_EQ(names_in(dir / "bin"), want);
  EXPECT_EQ(testsupport::read_file(victim), "the victim's own bytes");
}

// Killed in the middle of a write (held to a file size below the binary's,
// the host is ended by the kernel's SIGXFSZ there): while writing the cache
// file it leaves a cut one, which the next update finds bad and fetches again;
// while writing the staging file it leaves a cut one, which the next update
// removes. Either way the next update installs the binary.
TEST_F(UpdaterTask, AnUpdateKilledInTheMiddleOfAWriteLeavesNothingTheNextOneDoesNotClear) {
  constexpr size_t kCap = 64 << 10;
  binary = "#!/bin/sh\necho new agent\n" + std::string(1 << 20, '#') + "\n";
  testsupport::write_file(dir / "peer" / "new-agent", binary);
  offer(kNewer);
  const fs::path cached = dir / "home" / ".vornik-agent" / "cache" / updater::sha256_hex(binary);
  const std::vector<std::string> capped = {"prlimit", "--fsize=" + std::to_string(kCap)};
  auto staging_files = [&] {
    std::vector<std::string> found;
    for (const auto& n : names_in(dir / "bin"))
      if (n.starts_with(kStaging)) found.push_back(n);
    return found;
  };
  const std::string killed = "exit=" + std::to_string(128 + SIGXFSZ);

  // Killed while the cache file is written.
  auto r = run(capped, "50", "600000", 20000);
  ASSERT_NE(r.out.find(killed), std::string::npos) << r.out << r.err;
  EXPECT_EQ(fs::file_size(cached), kCap) << "a cut cache file";
  EXPECT_EQ(testsupport::read_file(exe()), original);
  EXPECT_TRUE(staging_files().empty());

  r = run({}, "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("downloading update binary"), std::string::npos) << "the cut file is fetched again\n" << r.out;
  EXPECT_EQ(testsupport::read_file(cached), binary);
  EXPECT_EQ(testsupport::read_file(exe()), binary);

  // Killed while the staging file is written: the cache holds the binary.
  fs::remove(exe());
  fs::copy_file(host_bin(), exe());
  r = run(capped, "50", "600000", 20000);
  ASSERT_NE(r.out.find(killed), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("update binary already cached + verified"), std::string::npos) << r.out;
  auto left = staging_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "bin" / left[0]), kCap) << "a cut staging file";
  EXPECT_EQ(testsupport::read_file(exe()), original);

  r = run({}, "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  EXPECT_EQ(names_in(dir / "bin"), std::vector<std::string>{"vornik-agent"});
}

// The staging file is on the disk before it is renamed over the executable,
// and the folder after the rename, so that a power loss leaves the old binary
// or the whole new one at the executable's name (as strace shows the calls).
TEST_F(UpdaterTask, TheStagingFileIsFlushedBeforeTheRenameAndTheFolderAfter) {
  if (testsupport::run_program({"strace", "-o", "/dev/null", "true"}).exit_code != 0)
    GTEST_SKIP() << "strace cannot trace here";
  offer(kNewer);
  const fs::path trace = dir / "home" / "trace";
  auto r =
      run({"strace", "-f", "-qq", "-y", "-o", trace.string(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
          "50", "600000", 20000);
  EXPECT_NE(r.out.find("exit=143"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testsupport::read_file(exe()), binary);
  const std::string folder = fs::canonical(dir / "bin").string();
  std::vector<std::string> steps;
  std::istringstream lines(testsupport::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" = 0") == std::string::npos) continue;
    if (line.find("fsync(") != std::string::npos && line.find("<" + folder + "/" + kStaging) != std::string::npos)
      steps.push_back("staging file flushed");
    else if (line.find("rename") != std::string::npos && line.find(kStaging) != std::string::npos &&
             line.find("\"vornik-agent\"") != std::string::npos)
      steps.push_back("renamed");
    else if (line.find("fsync(") != std::string::npos && line.find("<" + folder + ">") != std::string::npos)
      steps.push_back("folder flushed");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"staging file flushed", "renamed", "folder flushed"}))
      << testsupport::read_file(trace);
}
