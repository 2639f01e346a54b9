// grep against the real rg found on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::touch;
using tools::json;
using tooltest::call;
using tooltest::error_text;

// rg searches files in parallel, so compare hits as sorted lines.
std::vector<std::string> lines(const std::string& hits) {
  std::vector<std::string> out;
  std::istringstream in(hits);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

struct Grep : ::testing::Test {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path) / "ws";
  void SetUp() override { fs::create_directories(root); }
  tools::ToolResult sandboxed(json args, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    auto ctx = tooltest::sandboxed(root.string());
    ctx.timeout = timeout;
    return call("grep", std::move(args), ctx);
  }
  tools::ToolResult yolo(json args) { return call("grep", std::move(args), tooltest::yolo(root.string())); }
  json ok(tools::ToolResult r) {
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }
};

TEST_F(Grep, HitsExitCodesAndPatterns) {
  touch(root / "a.txt", "hello\nworld hello\n");
  touch(root / "sub/b.txt", "-v dash\n");
  touch(root / "bad.txt", "hello \xFF\n");

  auto r = ok(sandboxed({{"pattern", "hello"}}));
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["pattern"], "hello");
  EXPECT_EQ(lines(r["hits"]),
            (std::vector<std::string>{root.string() + "/a.txt:1:hello", root.string() + "/a.txt:2:world hello",
                                      root.string() + "/bad.txt:1:hello \xEF\xBF\xBD"}));

  // A pattern that begins with "-" is a pattern, never an option.
  auto dash = ok(sandboxed({{"pattern", "-v"}, {"path", "sub"}}));
  EXPECT_EQ(dash["hits"], root.string() + "/sub/b.txt:1:-v dash\n");

  auto none = ok(sandboxed({{"pattern", "absent"}, {"path", 42}}));
  EXPECT_EQ(none.dump(), json({{"exit_code", 1}, {"hits", ""}, {"pattern", "absent"}}).dump());

  // A bad pattern is rg's error: status 2, standard error never shown.
  auto bad = ok(sandboxed({{"pattern", "("}}));
  EXPECT_EQ(bad["exit_code"], 2);
  EXPECT_EQ(bad["hits"], "");

  EXPECT_EQ(error_text(sandboxed(json::object())), "missing required arg \"pattern\"");
  auto outside = sandboxed({{"pattern", "x"}, {"path", "/etc"}});
  EXPECT_EQ(tooltest::refusal_kind(outside), tools::RefusalKind::SandboxPathEscape);
}

TEST_F(Grep, MissingRgOnPath) {
  TempDir empty;
  std::string saved = std::getenv("PATH");
  setenv("PATH", empty.path.c_str(), 1);
  auto r = sandboxed({{"pattern", "x"}});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(error_text(r), "rg spawn: No such file or directory (os error 2)");
  EXPECT_FALSE(tooltest::refusal_kind(r));
}

TEST_F(Grep, TimesOutWhileRgStillRuns) {
  // rg blocks opening a FIFO that nobody writes: a search that cannot end by itself.
  fs::path fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A search that waited for rg would never answer: the answer is the limit's.
  auto r = sandboxed({{"pattern", "x"}, {"path", "fifo"}}, std::chrono::milliseconds(300));
  EXPECT_EQ(error_text(r), "timeout");
  // Let the abandoned rg finish.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// Sandboxed searches leave out exactly the files read_file would refuse.
TEST_F(Grep, SandboxedSearchesHonourTheSensitiveList) {
  touch(root / "keys/x.pem", "token=1\n");
  touch(root / "a/credentials.json", "token=2\n");
  touch(root / "dir.pem/notes.txt", "token=3\n");  // a folder named like a key is not sensitive
  touch(root / ".ssh/config", "token=4\n");
  touch(root / "plain.txt", "token=5\n");
  const std::string r = root.string();

  auto all = ok(sandboxed({{"pattern", "token"}}));
  EXPECT_EQ(all["exit_code"], 0);
  EXPECT_EQ(lines(all["hits"]),
            (std::vector<std::string>{r + "/dir.pem/notes.txt:1:token=3", r + "/plain.txt:1:token=5"}));
  auto elevated = ok(yolo({{"pattern", "token"}}));
  EXPECT_EQ(lines(elevated["hits"]).size(), 4u);  // rg itself skips the hidden .ssh

  // Only sensitive files matched: nothing left, so no match.
  auto only = ok(sandboxed({{"pattern", "token=[12]"}}));
  EXPECT_EQ(only.dump(), json({{"exit_code", 1}, {"hits", ""}, {"pattern", "token=[12]"}}).dump());
  auto ssh = ok(sandboxed({{"pattern", "token"}, {"path", ".ssh"}}));
  EXPECT_EQ(ssh["exit_code"], 1);
  EXPECT_EQ(ssh["hits"], "");
  EXPECT_EQ(ok(yolo({{"pattern", "token"}, {"path", ".ssh"}}))["hits"], r + "/.ssh/config:1:token=4\n");

  // A sensitive file named directly gets read_file's refusal.
  for (auto p : {"keys/x.pem", "a/credentials.json", ".ssh/config"}) {
    auto refused = tooltest::dispatch("grep", {{"pattern", "token"}, {"path", p}}, "sandboxed", r);
    auto& grant = std::get<tools::Dispatched::NeedsGrant>(refused.v);
    EXPECT_EQ(grant.reason, std::string(p) + " is in the sensitive-file patterns list — grant fs_full to allow.");
    EXPECT_EQ(grant.suggested_grant, "fs_full");
    EXPECT_EQ(ok(yolo({{"pattern", "token"}, {"path", p}}))["exit_code"], 0) << p;
  }
}

TEST_F(Grep, FilteredOutputKeepsRgsOwnForm) {
  // Colons and line feeds in names, and rg's binary-file notes, come out as rg prints them.
  touch(root / "we:ird.txt", "needle\n");
  touch(root / "new\nline.txt", "needle\n");
  touch(root / "new\nline.pem", "needle\n");
  touch(root / "late.bin", "needle\n" + std::string(300000, 'x') + "\n" + std::string(1, '\0') + "\nneedle\n");
  auto s = ok(sandboxed({{"pattern", "needle"}}));
  auto y = ok(yolo({{"pattern", "needle"}, {"path", root.string()}}));
  std::string pem_record = root.string() + "/new\nline.pem:1:needle\n";
  std::string y_hits = y["hits"];
  ASSERT_NE(y_hits.find(pem_record), std::string::npos);
  y_hits.erase(y_hits.find(pem_record), pem_record.size());
  EXPECT_EQ(lines(s["hits"]), lines(y_hits));
  EXPECT_NE(s["hits"].get<std::string>().find("late.bin: WARNING: stopped searching binary file"), std::string::npos);
  EXPECT_EQ(s["hits"].get<std::string>().find("line.pem"), std::string::npos);
  EXPECT_NE(y["hits"].get<std::string>().find("line.pem"), std::string::npos);
  EXPECT_EQ(s["exit_code"], 0);

  // An explicit binary file only gets rg's note, which names the file.
  auto bin = ok(sandboxed({{"pattern", "needle"}, {"path", "late.bin"}}));
  EXPECT_EQ(bin["hits"].get<std::string>().rfind(root.string() + "/late.bin:1:needle\n", 0), 0u);
}

}  // namespace
