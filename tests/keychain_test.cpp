// The device state store in a temporary HOME, with the simulated Keychain.
#include "keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/sim/sim_world.h"
#include "support/support.h"
#include "util/json.h"
#include "util/log.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string error_of(const util::Result<void>& r) { return r ? std::string("<ok>") : r.error().long_text(); }
template <class T>
std::string error_of(const util::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().long_text();
}

// A temporary HOME, no override of the state path, and the given simulated Mac.
struct Home {
  TempDir dir;
  fs::path world;
  std::vector<std::string> log;

  explicit Home(const util::json& keychain_items = nullptr) {
    setenv("HOME", dir.path.c_str(), 1);
    unsetenv("VORNIK_AGENT_TOKEN_FILE");
    if (keychain_items.is_null()) {
      unsetenv("VORNIK_SIM_MAC");
    } else {
      world = dir / "world.json";
      write_file(world, util::json{{"keychain", keychain_items}}.dump());
      setenv("VORNIK_SIM_MAC", world.c_str(), 1);
    }
    platform::sim::reload();
    logging::install_for_test({*logging::Filter::parse("vornik_agent=info"), false},
                              [this](std::string_view l) { log.emplace_back(l); });
  }
  ~Home() {
    unsetenv("VORNIK_SIM_MAC");
    platform::sim::reload();
  }
  fs::path state() const { return dir.path / "Library/Application Support/ai.vornik.agent/state.json"; }
  util::json world_on_disk() const { return util::json::parse(read_file(world)); }
};

util::json item(const std::string& account, const std::string& key, const std::string& value) {
  return {{"service", "ai.vornik.agent"}, {"account", account}, {key, value}};
}

}  // namespace

TEST(StatePath, OverrideHomeAndTheirErrors) {
  Home home;
  EXPECT_EQ(*keychain::state_path(), home.state());
  setenv("HOME", "", 1);
  EXPECT_EQ(*keychain::state_path(), fs::path("Library/Application Support/ai.vornik.agent/state.json"));
  unsetenv("HOME");
  EXPECT_EQ(error_of(keychain::state_path()), "HOME env var not set: environment variable not found");
  setenv("HOME", "/home/\xff\xfe x\"", 1);
  EXPECT_EQ(error_of(keychain::state_path()),
            "HOME env var not set: environment variable was not valid unicode: \"/home/\\xFF\\xFE x\\\"\"");
  // The override is taken as any bytes, even empty, and HOME is not needed then.
  setenv("VORNIK_AGENT_TOKEN_FILE", "/x/\xff.json", 1);
  EXPECT_EQ(keychain::state_path()->native(), "/x/\xff.json");
  setenv("VORNIK_AGENT_TOKEN_FILE", "", 1);
  EXPECT_EQ(*keychain::state_path(), fs::path());
  unsetenv("VORNIK_AGENT_TOKEN_FILE");
}

TEST(StatePath, TemporarySiblingReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/state.json", "/a/state.json.tmp"}, {"/a/state", "/a/state.json.tmp"},
      {"/a/state.txt", "/a/state.json.tmp"},  {"/a/b.c.d", "/a/b.c.json.tmp"},
      {"/a/.hidden", "/a/.hidden.json.tmp"},  {"rel", "rel.json.tmp"},
      {"/a/dir/", "/a/dir.json.tmp"},         {"/a.b/state", "/a.b/state.json.tmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(keychain::temp_path(in), fs::path(out)) << in;
}

TEST(WriteState, ExactBytesModeAndFolders) {
  Home home;
  umask(0);  // the 0600 must not depend on the umask
  ASSERT_TRUE(keychain::store_token("tok\"ö\n", "id-1"));
  EXPECT_EQ(read_file(home.state()), "{\"device_id\":\"id-1\",\"device_token\":\"tok\\\"ö\\n\"}");
  EXPECT_EQ(mode_of(home.state()), 0600u);
  EXPECT_FALSE(fs::exists(keychain::temp_path(home.state())));
  EXPECT_EQ(mode_of(home.state().parent_path()), 0777u);
  umask(022);

  // A name without an extension gets ".json.tmp" appended for its temporary file.
  auto plain = home.dir / "creds";
  ASSERT_TRUE(keychain::write_state(plain, "", ""));
  EXPECT_EQ(read_file(plain), R"({"device_id":"","device_token":""})");
  // A bare file name writes in the working folder.
  auto cwd = fs::current_path();
  fs::current_path(home.dir.path);
  EXPECT_TRUE(keychain::write_state("bare.json", "t", "i"));
  fs::current_path(cwd);
  EXPECT_EQ(read_file(home.dir / "bare.json"), R"({"device_id":"i","device_token":"t"})");
}

TEST(WriteState, LeftoverTemporaryFilesAreReplacedNotFollowed) {
  Home home;
  auto p = home.dir / "state.json";
  auto t = home.dir / "state.json.tmp";
  // A readable leftover: the new temporary file is created 0600, not reused.
  write_file(t, "old leftover, much longer than the new content of the state file");
  fs::permissions(t, fs::perms(0644));
  ASSERT_TRUE(keychain::write_state(p, "a", "b"));
  EXPECT_EQ(read_file(p), R"({"device_id":"b","device_token":"a"})");
  EXPECT_EQ(mode_of(p), 0600u);
  // A leftover symlink is removed, never written through.
  auto victim = home.dir / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, t);
  ASSERT_TRUE(keychain::write_state(p, "c", "d"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(p), R"({"device_id":"d","device_token":"c"})");
  EXPECT_FALSE(fs::is_symlink(p));
}

TEST(WriteState, FailuresLeaveTheOldFileAlone) {
  Home home;
  auto p = home.dir / "state.json";
  auto t = home.dir / "state.json.tmp";
  write_file(p, "previous");

  // The temporary file cannot be written (a folder is in its place).
  fs::create_directories(t / "x");
  EXPECT_EQ(error_of(keychain::write_state(p, "a", "b")),
            "Could not write state file at " + t.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(p), "previous");
  fs::remove_all(t);

  // The rename fails (the target is a folder that is not empty): the 0600 temporary file stays.
  auto q = home.dir / "taken";
  fs::create_directories(q / "x");
  auto qt = home.dir / "taken.json.tmp";
  EXPECT_EQ(error_of(keychain::write_state(q, "a", "b")),
            "Could not rename " + qt.string() + " -> " + q.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(qt), R"({"device_id":"b","device_token":"a"})");
  EXPECT_EQ(mode_of(qt), 0600u);

  // The folder cannot be made (a file is in the way).
  write_file(home.dir / "file", "");
  EXPECT_EQ(error_of(keychain::write_state(home.dir / "file" / "sub" / "state.json", "a", "b")),
            "Could not create state dir " + (home.dir / "file" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(WriteState, AnEmptyPathIsRefusedBeforeAnythingIsWritten) {
  Home home;
  auto cwd = fs::current_path();
  fs::current_path(home.dir.path);
  EXPECT_EQ(error_of(keychain::write_state("", "a", "b")), "Could not write state file: the state file path is empty");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(home.dir.path));
}

TEST(ReadToken, StateFileContents) {
  Home home;
  struct Case {
    std::string content;
    std::string want;  // "token|id" or the error's long text (or its beginning, ending in "…")
  };
  const Case cases[] = {
      {R"({"device_token":"t","device_id":"i"})", "t|i"},
      {R"({"device_id":"i","other":[1,{"x":null}],"device_token":"t"})", "t|i"},
      {R"({"device_token":"","device_id":""})", "|"},
      {R"({"device_token":5,"device_id":"i"})", "state file missing device_token"},
      {R"({"device_token":"t"})", "state file missing device_id"},
      {R"({"device_token":"t","device_id":null})", "state file missing device_id"},
      {R"(["device_token","device_id"])", "state file missing device_token"},
      {"not json", "State file is not valid JSON: parse error at line 1, column 2: …"},
      {"", "State file is not valid JSON: …"},
  };
  for (const auto& c : cases) {
    write_file(home.state(), c.content);
    auto r = keychain::read_token();
    std::string got = r ? r->device_token + "|" + r->device_id : r.error().long_text();
    if (c.want.ends_with("…"))
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - std::string("…").size()), 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want) << c.content;
  }
  fs::remove(home.state());
  fs::create_directories(home.state());
  EXPECT_EQ(error_of(keychain::read_token()),
            "Could not read state file at " + home.state().string() + ": Is a directory (os error 21)");
}

TEST(ReadToken, NothingAnywhere) {
  Home home;
  EXPECT_EQ(error_of(keychain::read_token()), "No device_token found at " + home.state().string() +
                                                  " or in legacy Keychain — run `vornik-agent enroll` first");
  EXPECT_FALSE(fs::exists(home.state()));
}

TEST(ReadToken, MigratesTheLegacyItemsOnce) {
  Home home(util::json::array({item("device_token", "data", "legacy-tok"),
                               item("device_id", "data", "legacy-id"),
                               {{"service", "other"}, {"account", "device_token"}, {"data", "keep me"}}}));
  auto r = keychain::read_token();
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->device_token, "legacy-tok");
  EXPECT_EQ(r->device_id, "legacy-id");
  EXPECT_EQ(read_file(home.state()), R"({"device_id":"legacy-id","device_token":"legacy-tok"})");
  EXPECT_EQ(mode_of(home.state()), 0600u);
  ASSERT_EQ(home.log.size(), 1u);
  EXPECT_EQ(home.log[0], " INFO migrated device token from legacy Keychain → " + home.state().string() + "\n");
  // The items are gone from the world file, so the next process sees no Keychain entry.
  auto items = home.world_on_disk()["keychain"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["service"], "other");
  // From now on the file is read.
  EXPECT_EQ(keychain::read_token()->device_token, "legacy-tok");
  EXPECT_EQ(home.log.size(), 1u);
}

TEST(ReadToken, LegacyItemsThatCannotBeUsed) {
  struct Case {
    util::json items;
    std::string want;
  };
  const std::string nothing = "No device_token found at ";
  const Case cases[] = {
      {util::json::array({item("device_token", "data_base64", "/3Q="), item("device_id", "data", "i")}),
       "legacy keychain device_token not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {util::json::array({item("device_token", "data", "t"), item("device_id", "data_base64", "aWTigg==")}),
       "legacy keychain device_id not UTF-8: incomplete utf-8 byte sequence from index 2"},
      {util::json::array({item("device_token", "data", "t"), item("device_id", "data_base64", "aeCAgA==")}),
       "legacy keychain device_id not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {util::json::array({item("device_token", "data", "t")}), nothing},
      {util::json::array({item("device_token", "data", "t"),
                          {{"service", "ai.vornik.agent"}, {"account", "device_id"}, {"status", -25293}}}),
       nothing},
  };
  for (const auto& c : cases) {
    Home home(c.items);
    auto r = keychain::read_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().long_text().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(fs::exists(home.state()));
    EXPECT_EQ(home.world_on_disk()["keychain"], c.items);  // nothing deleted
  }
}

TEST(ReadToken, AFailedMigrationKeepsTheItems) {
  auto items = util::json::array({item("device_token", "data", "t"), item("device_id", "data", "i")});
  Home home(items);
  setenv("VORNIK_AGENT_TOKEN_FILE", "", 1);
  EXPECT_EQ(error_of(keychain::read_token()),
            "Could not migrate Keychain → file: Could not write state file: the state file path is empty");
  EXPECT_EQ(home.world_on_disk()["keychain"], items);
  unsetenv("VORNIK_AGENT_TOKEN_FILE");
}

TEST(Clear, RemovesFileAndItemsAndNeverFails) {
  {
    Home home;
    EXPECT_TRUE(keychain::clear());
  }
  Home home(util::json::array({item("device_token", "data", "t"), item("device_id", "data", "i")}));
  write_file(home.state(), "{}");
  EXPECT_TRUE(keychain::clear());
  EXPECT_FALSE(fs::exists(home.state()));
  EXPECT_EQ(home.world_on_disk()["keychain"], util::json::array());
  setenv("VORNIK_AGENT_TOKEN_FILE", "", 1);
  EXPECT_TRUE(keychain::clear());
  unsetenv("VORNIK_AGENT_TOKEN_FILE");
}

namespace {

// A temporary state file as a killed write leaves it: mode 0600, a token inside, `age_s` old.
fs::path leave_temporary(const fs::path& state, int age_s) {
  fs::create_directories(state.parent_path());
  fs::path t = keychain::temp_path(state);
  write_file(t, R"({"device_id":"half","device_token":"secret")");
  fs::permissions(t, fs::perms(0600));
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  EXPECT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
  return t;
}

}  // namespace

TEST(StaleTemporary, ALeftoverGoesWhenTheStoreIsNextUsedButALiveWritersStays) {
  Home home;
  write_file(home.state(), R"({"device_id":"i","device_token":"t"})");

  // Reading the credentials (connect) removes an old, unheld leftover.
  fs::path t = leave_temporary(home.state(), 60);
  auto creds = keychain::read_token();
  ASSERT_TRUE(creds) << error_of(creds);
  EXPECT_EQ(creds->device_token, "t");
  EXPECT_FALSE(fs::exists(t));

  // So does `forget`, even without a state file.
  t = leave_temporary(home.state(), 60);
  EXPECT_TRUE(keychain::clear());
  EXPECT_FALSE(fs::exists(t));
  EXPECT_FALSE(fs::exists(home.state()));

  // And the migration's read, which finds no state file.
  t = leave_temporary(home.state(), 60);
  EXPECT_EQ(error_of(keychain::read_token()).find("No device_token found"), 0u);
  EXPECT_FALSE(fs::exists(t));

  // One a writer still holds (locked), or one made this instant, stays.
  write_file(home.state(), R"({"device_id":"i","device_token":"t"})");
  t = leave_temporary(home.state(), 60);
  int held = ::open(t.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_TRUE(keychain::read_token());
  EXPECT_TRUE(fs::exists(t));
  ::close(held);
  fs::remove(t);
  t = leave_temporary(home.state(), 0);
  EXPECT_TRUE(keychain::read_token());
  EXPECT_TRUE(fs::exists(t));

  // A leftover symlink in its place is not followed, nor its target touched.
  fs::remove(t);
  fs::path victim = home.dir / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, t);
  EXPECT_TRUE(keychain::read_token());
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(StaleTemporary, AWriteHoldsItsTemporaryFileLockedUntilTheRename) {
  Home home;
  fs::path p = home.dir / "state.json";
  // Run a write while another thread watches the temporary file appear:
  // whenever it exists, nobody else can take its lock.
  std::atomic<bool> stop{false};
  std::atomic<int> seen_unlocked{0}, seen{0};
  std::thread watcher([&] {
    fs::path t = keychain::temp_path(p);
    while (!stop) {
      int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      struct stat st;
      // Between creation and locking the writer may not hold it yet; only a
      // written file must be locked.
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        ++seen;
        // Taken: a fault only if the name still is this file (not renamed away meanwhile).
        struct stat now;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(t.c_str(), &now) == 0 && now.st_ino == st.st_ino)
          ++seen_unlocked;
      }
      ::close(fd);
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(keychain::write_state(p, "tok" + std::to_string(i), "id"));
  stop = true;
  watcher.join();
  EXPECT_EQ(seen_unlocked.load(), 0) << "of " << seen.load();
  EXPECT_FALSE(fs::exists(keychain::temp_path(p)));
}
