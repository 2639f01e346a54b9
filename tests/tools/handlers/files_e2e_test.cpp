// The file tools through the real binary's test-tool command.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/backend_peer.h"
#include "support/proc_watch.h"
#include "support/support.h"
#include "tools/core/types.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;

TEST(FileToolsBinary, ReadFileAndGlobWithoutRoot) {
  std::string host = testsupport::read_file("/etc/hostname");
  auto read = testsupport::run_agent({"test-tool", "read_file", R"({"path":"/etc/hostname"})"});
  tools::json result = {{"content", host}, {"path", "/etc/hostname"}, {"size", host.size()}, {"truncated", false}};
  EXPECT_EQ(read.out, R"({"error":null,"ok":true,"result":)" + result.dump() + "}\n");
  EXPECT_EQ(read.exit_code, 0) << read.err;

  auto glob = testsupport::run_agent({"test-tool", "glob", R"({"pattern":"*"})"});
  EXPECT_EQ(glob.out,
            R"({"error":"invalid_args: glob requires a workspace_root from the dispatcher","ok":false,"result":null})"
            "\n");
  EXPECT_EQ(glob.exit_code, 1);
}

// How far process `pid` has come: the bytes it has read, and the size of the
// largest file in `dir` it holds open for writing (-1: none).
struct Progress {
  long long read = 0;
  long long writing = -1;
};

Progress progress_of(pid_t pid, const fs::path& dir) {
  Progress p;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream io(proc + "/io");
  std::string key;
  for (long long v = 0; io >> key >> v;)
    if (key == "rchar:") p.read = v;
  util::Dir fds(::opendir((proc + "/fd").c_str()));
  if (!fds) return p;
  while (const dirent* e = ::readdir(fds.get())) {
    const std::string fd = proc + "/fd/" + e->d_name;
    std::error_code ec;
    if (e->d_name[0] == '.' || fs::read_symlink(fd, ec).parent_path() != dir || ec) continue;
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    std::string value;
    long flags = O_RDONLY;
    while (info >> key >> value)
      if (key == "flags:") flags = std::strtol(value.c_str(), nullptr, 8);
    struct stat st {};
    if ((flags & O_ACCMODE) != O_RDONLY && ::stat(fd.c_str(), &st) == 0)
      p.writing = std::max<long long>(p.writing, st.st_size);
  }
  return p;
}

// Polls `pred` every fifth of a millisecond: a write of 16 MiB into the page
// cache can be over in a few milliseconds, less than wait_until's period.
bool poll_closely(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two users without names: the owner of the files, and the user the agent
// runs as, a member of the owner's group.
constexpr uid_t kOwner = 61001, kAgentUser = 61002;
constexpr gid_t kOthersGroup = 61003;  // a group the agent's user is not in

// The agent ends itself mid-write in normal life (the updater's SIGTERM, the
// state watcher's exit, a logout): an edit killed while it reads, as it
// begins to write, a third and two thirds into the write, and once the new
// content is written whole, leaves the file with its old content or its new
// one, never cut short.
TEST(FileToolsBinary, AKillDuringALargeEditLeavesTheOldOrTheNewContent) {
  testsupport::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path), file = dir / "big.txt";
  constexpr long long kSize = 16 << 20;
  std::string old_text(kSize, 'a');
  for (long long i = 80; i < kSize; i += 81) old_text[i] = '\n';
  old_text.replace(kSize / 2, 8, "OLD-MARK");
  std::string new_text = old_text;
  new_text.replace(kSize / 2, 8, "NEW-MARK, a little longer");
  const std::string args =
      tools::json({{"path", file.string()}, {"old_string", "OLD-MARK"}, {"new_string", "NEW-MARK, a little longer"}})
          .dump();

  struct Moment {
    std::string what;
    bool reading;
    long long at;
  };
  std::vector<Moment> moments = {{"halfway through the read", true, kSize / 2}};
  for (int k = 0; k < 3; ++k)
    moments.push_back({std::to_string(k) + "/3 written", false, k * static_cast<long long>(new_text.size()) / 3});
  moments.push_back({"all written", false, static_cast<long long>(new_text.size())});

  // Root replaces another user's file by a new one too, and gives it the
  // owner only once the data is on disk: whatever a kill leaves beside the
  // file is still root's own, for the next write to clear away.
  std::vector<uid_t> owners = {::geteuid()};
  if (::geteuid() == 0) owners.push_back(kOwner);
  for (const uid_t owner : owners) {
    SCOPED_TRACE("a file of uid " + std::to_string(owner));
    auto put_old = [&] {
      if (testsupport::read_file(file) != old_text) testsupport::write_file(file, old_text);
      ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    };
    int kills = 0, mid_write = 0;
    for (int sig : {SIGKILL, SIGTERM}) {
      for (const auto& m : moments) {
        const std::string when = m.what + ", " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        put_old();
        testsupport::BackgroundProgram agent({testsupport::agent_bin(), "test-tool", "edit_file", args}, {});
        const pid_t pid = agent.pid();
        bool writing = false;
        ASSERT_TRUE(poll_closely([&] {
          const char state = testsupport::proc_state(pid);
          if (state == 0 || state == 'Z') return true;  // done before that moment
          const Progress p = progress_of(pid, dir);
          writing = p.writing >= 0;
          return m.reading ? p.read >= m.at : p.writing >= m.at;
        })) << when;
        const char state = testsupport::proc_state(pid);
        if (state != 0 && state != 'Z' && ::kill(pid, sig) == 0) ++kills;
        agent.stop();

        const std::string now = testsupport::read_file(file);
        const bool old_kept = now == old_text;
        EXPECT_TRUE(old_kept || now == new_text) << "killed " << when << ": the file holds " << now.size() << " bytes";
        if (old_kept && writing) ++mid_write;
        for (const auto& name : names_in(dir)) {
          struct stat st {};
          if (name != "big.txt" && ::stat((dir / name).c_str(), &st) == 0)
            EXPECT_EQ(st.st_uid, ::geteuid()) << "killed " << when << ", " << name << " is left to uid " << st.st_uid;
        }
        RecordProperty(when, old_kept ? "old" : now == new_text ? "new" : std::to_string(now.size()) + " bytes");
      }
    }
    // The kills landed: most of them before the process ended, some while it wrote.
    EXPECT_GE(kills, static_cast<int>(moments.size()));
    EXPECT_GT(mid_write, 0);

    // An edit left to finish puts the new content in place, and what the
    // killed writes left behind is gone.
    put_old();
    auto done = testsupport::run_agent({"test-tool", "edit_file", args});
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_TRUE(testsupport::read_file(file) == new_text);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.txt"});
  }
}

// `argv` run as `uid` with its own group and, when given, `group` too, at home
// in `home`.
testsupport::RunResult run_as(uid_t uid, std::optional<gid_t> group, std::vector<std::string> argv,
                              const fs::path& home = "/nonexistent") {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid),
                                   group ? "--groups=" + std::to_string(*group) : std::string("--clear-groups")};
  full.insert(full.end(), argv.begin(), argv.end());
  return testsupport::run_program(full, {{"HOME", home.string()}});
}

// The temporary folder given to `owner` and its group, with `mode`.
fs::path folder_of(const testsupport::TempDir& tmp, uid_t owner, mode_t mode) {
  const fs::path dir = fs::canonical(tmp.path);
  EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  return dir;
}

testsupport::RunResult run_agent_as_member(const std::vector<std::string>& args, const fs::path& home) {
  std::vector<std::string> argv = {testsupport::agent_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_as(kAgentUser, kOwner, argv, home);
}

// The agent run as a member of another user's group writes and edits that
// user's group-writable files in place: each keeps its owner and group and
// no set-user-ID or set-group-ID bit that the kernel clears on such a write
// (a program written there must never come to run as the agent's user). The
// agent's own files are still replaced whole, their set-id bits cleared as a
// write would clear them, and another user's file at a temporary's name is
// left alone.
TEST(FileToolsBinary, AnotherUsersFileKeepsItsOwnerAndLosesItsSetIdBits) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running the agent as another user takes root and setpriv";
  testsupport::TempDir tmp;
  // A folder the group shares: the agent's user may make names in it.
  const fs::path dir = folder_of(tmp, kOwner, 0775);

  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t after;
    bool replaced;  // by a new file (a new inode), else written in place
  };
  const Case cases[] = {
      {"setuid-setgid", kOwner, kOwner, 06775, 0775, false},  {"setuid", kOwner, kOwner, 04775, 0775, false},
      {"setgid", kOwner, kOwner, 02775, 0775, false},         {"plain", kOwner, kOwner, 0664, 0664, false},
      {"everyones", kOwner, kOthersGroup, 0666, 0666, false}, {"own-setuid", kAgentUser, kAgentUser, 04755, 0755, true},
  };
  // Another user's file where the agent's file would have its first temporary.
  testsupport::write_file(dir / ".own-setuid.vornik-0.tmp", "not the agent's");
  ASSERT_EQ(::chown((dir / ".own-setuid.vornik-0.tmp").c_str(), kOwner, kOwner), 0);

  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    testsupport::write_file(file, "old text\n");
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);  // after the chown, which clears set-id bits

    const std::vector<std::pair<std::string, tools::json>> calls = {
        {"write_file", {{"path", file.string()}, {"content", "new text\n"}}},
        {"edit_file", {{"path", file.string()}, {"old_string", "new"}, {"new_string", "edited"}}},
    };
    for (const auto& [tool, args] : calls) {
      const std::string what = tool + " of " + c.name;
      if (tool == "edit_file") ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);  // the bits back
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      auto run = run_agent_as_member({"test-tool", tool, args.dump()}, dir);
      EXPECT_EQ(run.exit_code, 0) << what << ": " << run.out << run.err;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_uid, c.owner) << what;
      EXPECT_EQ(st.st_gid, c.group) << what;
      EXPECT_EQ(st.st_mode & 07777, c.after) << what << std::oct << ": mode 0" << (st.st_mode & 07777);
      EXPECT_EQ(st.st_ino != before.st_ino, c.replaced) << what;
    }
    EXPECT_EQ(testsupport::read_file(file), "edited text\n") << c.name;
  }
  EXPECT_EQ(testsupport::read_file(dir / ".own-setuid.vornik-0.tmp"), "not the agent's");
}

// A user of the agent's user's own group, and the agent's own group.
constexpr uid_t kGroupMember = 61004;
constexpr gid_t kAgentGroup = kAgentUser;

std::optional<std::string> xattr_of(const fs::path& file, const char* name) {
  std::string value(256, '\0');
  const ssize_t n = ::getxattr(file.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

// The agent run as an ordinary user writes and edits its own files, keeping
// what each carries besides its bytes: a second name still names the same
// file (it reads the new content), an access control list stays whole (the
// user it lets in still reads the file, the owning group it shuts out still
// cannot), an extended attribute stays. A file whose list and attributes the
// new one carries, or a plain one, is still replaced whole by a new one; one
// with a second name is written in place.
TEST(FileToolsBinary, AWriteKeepsTheFilesLinksAccessListAndAttributes) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/setfacl", X_OK) != 0)
    GTEST_SKIP() << "running the agent as another user takes root, setpriv and setfacl";
  testsupport::TempDir tmp;
  const fs::path dir = folder_of(tmp, kAgentUser, 0755);

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> give;   // what the file carries
    std::function<void(const fs::path&)> check;  // that it still does, after each call
    bool replaced;                               // by a new file (a new inode), else written in place
  };
  auto getfacl = [](const fs::path& f) { return testsupport::run_program({"getfacl", "-cp", f.string()}).out; };
  std::string acl_before;
  const Case cases[] = {
      {"linked", [&](const fs::path& f) { fs::create_hard_link(f, dir / "linked-too"); },
       [&](const fs::path& f) {
         EXPECT_EQ(testsupport::read_file(dir / "linked-too"), testsupport::read_file(f));
         EXPECT_EQ(fs::hard_link_count(f), 2u);
       },
       false},
      {"shared",
       [&](const fs::path& f) {
         auto set = testsupport::run_program({"setfacl", "-m", "u:" + std::to_string(kOwner) + ":rw,g::-", f.string()});
         ASSERT_EQ(set.exit_code, 0) << set.err;
         acl_before = getfacl(f);
         ASSERT_NE(acl_before.find("user:" + std::to_string(kOwner) + ":rw-"), std::string::npos) << acl_before;
       },
       [&](const fs::path& f) {
         EXPECT_EQ(getfacl(f), acl_before);
         auto granted = run_as(kOwner, std::nullopt, {"/bin/cat", f.string()});
         EXPECT_EQ(granted.exit_code, 0) << granted.err;
         EXPECT_EQ(granted.out, testsupport::read_file(f));
         auto member = run_as(kGroupMember, kAgentGroup, {"/bin/cat", f.string()});
         EXPECT_NE(member.exit_code, 0) << "a member of the owning group read it: " << member.out;
       },
       true},
      {"tagged", [&](const fs::path& f) { ASSERT_EQ(::setxattr(f.c_str(), "user.xdg.tags", "red", 3, 0), 0); },
       [&](const fs::path& f) { EXPECT_EQ(xattr_of(f, "user.xdg.tags"), "red"); }, true},
      {"plain", [](const fs::path&) {}, [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    testsupport::write_file(file, "old text\n");
    ASSERT_EQ(::chown(file.c_str(), kAgentUser, kAgentGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    c.give(file);
    const std::vector<std::pair<std::string, tools::json>> calls = {
        {"write_file", {{"path", file.string()}, {"content", "new text\n"}}},
        {"edit_file", {{"path", file.string()}, {"old_string", "new"}, {"new_string", "edited"}}},
    };
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(tool + " of " + c.name);
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      auto run = run_as(kAgentUser, std::nullopt, {testsupport::agent_bin(), "test-tool", tool, args.dump()}, dir);
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(kAgentUser, kAgentGroup));
      EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_ino != before.st_ino, c.replaced);
      c.check(file);
    }
    EXPECT_EQ(testsupport::read_file(file), "edited text\n") << c.name;
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"linked", "linked-too", "plain", "shared", "tagged"}));
}

// A file server (Samba, an NFS server) holds a lease on each file its client
// caches. An open that conflicts with the lease asks the holder to let go and
// waits for it, as a plain write or cat does: the holder first writes down
// what its client cached (here a line "flushed"), and the call then reads or
// writes the file as it is after that.
TEST(FileToolsBinary, AFileUnderALeaseIsOpenedOnceItsHolderLetsGo) {
  if (testsupport::read_file("/proc/sys/fs/leases-enable") != "1\n") GTEST_SKIP() << "leases are off";
  testsupport::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path), file = dir / "shared.txt";
  struct Case {
    std::string tool, lease;
    tools::json args;
    std::string answer_has, after;
  };
  const Case cases[] = {
      {"read_file", "write", {{"path", file.string()}}, R"("content":"old text\nflushed\n")", "old text\nflushed\n"},
      {"write_file",
       "read",
       {{"path", file.string()}, {"content", "new text\n"}},
       R"("bytes_written":9)",
       "new text\n"},
      {"write_file",
       "write",
       {{"path", file.string()}, {"content", "new text\n"}},
       R"("bytes_written":9)",
       "new text\n"},
      {"edit_file",
       "write",
       {{"path", file.string()}, {"old_string", "old"}, {"new_string", "edited"}},
       R"("status":"ok")",
       "edited text\nflushed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " of a file under a " + c.lease + " lease");
    testsupport::write_file(file, "old text\n");
    testsupport::BackgroundProgram holder(
        {"/usr/bin/python3", testsupport::peers_dir() + "/lease_holder.py", file.string(), c.lease}, {});
    ASSERT_TRUE(holder.wait_output("held\n")) << holder.output();
    auto run = testsupport::run_agent({"test-tool", c.tool, c.args.dump()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.answer_has), std::string::npos) << run.out;
    EXPECT_EQ(holder.output(), "held\nasked\nlet go\n");
    EXPECT_EQ(testsupport::read_file(file), c.after);
  }
}

// A file that no new one can replace is written in place, whatever keeps
// the new one from being made or renamed: a name in a folder of the kernel's
// own (/proc), a file mounted on its name, a disk too full for a second copy
// where the new content is no longer than the old. Where the new content
// would not fit in place either, the write fails and the old content stays.
TEST(FileToolsBinary, AFileNoNewOneCanReplaceIsWrittenInPlace) {
  auto comm = testsupport::run_agent({"test-tool", "write_file", R"({"path":"/proc/self/comm","content":"renamed"})"});
  EXPECT_EQ(comm.out, R"({"error":null,"ok":true,"result":{"bytes_written":7,"path":"/proc/self/comm"}})"
                      "\n");
  EXPECT_EQ(comm.exit_code, 0) << comm.err;

  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "mounting in a namespace of its own takes root and unshare";
  testsupport::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path);
  struct Case {
    std::string what, setup;  // shell commands, in a mount namespace of their own
    size_t bytes;             // written to "$D/file"
    std::string answer_has, after;
  };
  const std::string full_disk =
      "mount -t tmpfs -o size=64k tmpfs \"$D\" && head -c 40000 /dev/zero | tr '\\0' o > \"$D/file\"";
  const Case cases[] = {
      {"a file mounted on its name",
       "echo old > \"$D/elsewhere\" && : > \"$D/file\" && mount --bind \"$D/elsewhere\" \"$D/file\"", 3000,
       R"("bytes_written":3000)", std::string(3000, 'n')},
      {"a full disk, the new content shorter", full_disk, 30000, R"("bytes_written":30000)", std::string(30000, 'n')},
      {"a full disk, the new content longer", full_disk, 50000, "No space left on device (os error 28)",
       std::string(40000, 'o')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string args =
        tools::json({{"path", (dir / "file").string()}, {"content", std::string(c.bytes, 'n')}}).dump();
    fs::remove_all(dir);
    fs::create_directory(dir);
    // The answer, a line, then what the file holds, all before the namespace ends.
    auto run = testsupport::run_program(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
         c.setup + " && \"$AGENT\" test-tool write_file \"$ARGS\"; echo; cat \"$D/file\"", "sh"},
        {{"D", dir.string()}, {"AGENT", testsupport::agent_bin()}, {"ARGS", args}});
    const size_t line = run.out.find('\n');
    ASSERT_NE(line, std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.substr(0, line).find(c.answer_has), std::string::npos) << run.out.substr(0, line) << run.err;
    EXPECT_TRUE(run.out.substr(line + 2) == c.after) << "the file holds " << run.out.size() - line - 2 << " bytes";
  }
}

}  // namespace
