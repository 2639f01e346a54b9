// The file tools through the real binary's test-tool command.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

  int kills = 0, mid_write = 0;
  for (int sig : {SIGKILL, SIGTERM}) {
    for (const auto& m : moments) {
      const std::string when = m.what + ", " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM");
      if (testsupport::read_file(file) != old_text) testsupport::write_file(file, old_text);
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
      RecordProperty(when, old_kept ? "old" : now == new_text ? "new" : std::to_string(now.size()) + " bytes");
    }
  }
  // The kills landed: most of them before the process ended, some while it wrote.
  EXPECT_GE(kills, static_cast<int>(moments.size()));
  EXPECT_GT(mid_write, 0);

  // An edit left to finish puts the new content in place, and what the killed
  // writes left behind is gone.
  testsupport::write_file(file, old_text);
  auto done = testsupport::run_agent({"test-tool", "edit_file", args});
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_TRUE(testsupport::read_file(file) == new_text);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.txt"});
}

}  // namespace
