// The workspace jail and the sensitive-file list, end to end through
// tools::dispatch on real folders: one table over the tools that take a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/support.h"
#include "tools/tool_call.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using tools::json;

// ws/project is the root; siblings share its name as a prefix.
struct Security : ::testing::Test {
  TempDir tmp;
  fs::path base = fs::canonical(tmp.path);
  fs::path root = base / "ws/project";

  void SetUp() override {
    for (auto sibling : {"ws/project2", "ws/project_backup", "ws/project.bak", "outside"})
      write(base / sibling / "f.txt", "needle outside\n");
    write(root / "inside.txt", "needle inside\n");
    fs::create_symlink(base / "outside", root / "link_out");
    fs::create_symlink(base / "outside/f.txt", root / "file_link_out");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink(root / "loop2", root / "loop1");
    fs::create_symlink(root / "loop1", root / "loop2");
    for (auto s : {".env", ".env.local", "sub/.ssh/id_ed25519", "a/b/credentials.json", "x.pem"})
      write(root / s, "SECRET needle\n");
  }
  static void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    testsupport::write_file(p, data);
  }
  tools::Dispatched run(const std::string& tool, json args, const std::string& mode = "sandboxed") {
    return tooltest::dispatch(tool, std::move(args), mode, root.string());
  }
};

// The arguments of each path-taking tool for a path.
json args_for(const std::string& tool, const std::string& path) {
  if (tool == "write_file") return {{"path", path}, {"content", "x"}};
  if (tool == "edit_file") return {{"path", path}, {"old_string", "SECRET"}, {"new_string", "public"}};
  if (tool == "grep") return {{"pattern", "needle"}, {"path", path}};
  return {{"path", path}};
}

TEST_F(Security, JailRefusesEveryWayOut) {
  struct Case {
    std::string path;
    std::string reason_prefix;
  };
  const std::string outside_of = " is outside workspace_root " + root.string();
  const Case cases[] = {
      {"../project2/f.txt", "Resolved path " + (base / "ws/project2/f.txt").string() + outside_of},
      {(base / "ws/project_backup/f.txt").string(),
       "Resolved path " + (base / "ws/project_backup/f.txt").string() + outside_of},
      {"../project.bak/f.txt", "Resolved path " + (base / "ws/project.bak/f.txt").string() + outside_of},
      {"../project2", "Resolved path " + (base / "ws/project2").string() + outside_of},
      {"../../outside/f.txt", "Resolved path " + (base / "outside/f.txt").string() + outside_of},
      {"../../../../../../../../../../../../etc/passwd",
       "Path escapes workspace root: ../../../../../../../../../../../../etc/passwd"},
      {"/etc/hostname", "Resolved path /etc/hostname" + outside_of},
      {"file_link_out", "Resolved path " + (base / "outside/f.txt").string() + outside_of},
      {"link_out/new.txt", "Resolved path " + (base / "outside/new.txt").string() + outside_of},
      {"link_out/deeper/new.txt", "Resolved path " + (base / "outside/deeper/new.txt").string() + outside_of},
      {"dangling", "Path resolution failed: No such file or directory (os error 2)"},
      {"loop1", "Path resolution failed: Too many levels of symbolic links (os error 40)"},
  };
  for (std::string tool : {"read_file", "write_file", "edit_file", "list_dir", "grep"}) {
    for (const auto& c : cases) {
      auto d = run(tool, args_for(tool, c.path));
      auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&d.v);
      ASSERT_NE(grant, nullptr) << tool << " " << c.path;
      EXPECT_EQ(grant->reason, c.reason_prefix) << tool << " " << c.path;
      EXPECT_EQ(grant->suggested_grant, "fs_full");
    }
  }
  // Nothing was written or changed outside.
  EXPECT_FALSE(fs::exists(base / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(base / "outside/deeper"));
  EXPECT_FALSE(fs::exists(root / "missing"));
  EXPECT_EQ(testsupport::read_file(base / "outside/f.txt"), "needle outside\n");
  // Inside the root the same tools work.
  for (std::string tool : {"read_file", "list_dir", "grep"}) {
    std::string path = tool == "list_dir" ? "." : "inside.txt";
    EXPECT_TRUE(std::get<tools::Dispatched::Done>(run(tool, args_for(tool, path)).v).ok) << tool;
  }
}

TEST_F(Security, SensitiveFilesNeedYolo) {
  const char* sensitive[] = {".env", ".env.local", "sub/.ssh/id_ed25519", "a/b/credentials.json", "x.pem"};
  for (std::string tool : {"read_file", "write_file", "edit_file", "grep"}) {
    for (std::string p : sensitive) {
      auto d = run(tool, args_for(tool, p));
      auto* grant = std::get_if<tools::Dispatched::NeedsGrant>(&d.v);
      ASSERT_NE(grant, nullptr) << tool << " " << p;
      EXPECT_EQ(grant->reason, p + " is in the sensitive-file patterns list — grant fs_full to allow.");
      EXPECT_EQ(grant->suggested_grant, "fs_full");
      EXPECT_EQ(testsupport::read_file(root / p), "SECRET needle\n") << "touched by a refused " << tool;
    }
  }
  for (std::string tool : {"read_file", "grep", "edit_file", "write_file"}) {
    for (std::string p : sensitive) {
      auto d = run(tool, args_for(tool, p), "yolo");
      auto& done = std::get<tools::Dispatched::Done>(d.v);
      EXPECT_TRUE(done.ok) << tool << " " << p << ": " << done.error.value_or("");
    }
  }
  EXPECT_EQ(testsupport::read_file(root / "x.pem"), "x");  // edited, then overwritten
}

TEST_F(Security, ListingToolsStillShowSensitiveNames) {
  auto top = std::get<tools::Dispatched::Done>(run("list_dir", json::object()).v);
  std::set<std::string> names;
  for (auto& e : (*top.result)["entries"]) names.insert(e["name"]);
  for (auto n : {".env", ".env.local", "x.pem", "sub", "a"}) EXPECT_TRUE(names.count(n)) << n;
  auto ssh = std::get<tools::Dispatched::Done>(run("list_dir", {{"path", "sub/.ssh"}}).v);
  EXPECT_EQ((*ssh.result)["entries"][0]["name"], "id_ed25519");

  auto g = std::get<tools::Dispatched::Done>(run("glob", {{"pattern", "{**/.env*,**/*.pem,**/id_*,**/*.json}"}}).v);
  std::set<std::string> matched((*g.result)["matches"].begin(), (*g.result)["matches"].end());
  EXPECT_EQ(matched,
            (std::set<std::string>{".env", ".env.local", "x.pem", "sub/.ssh/id_ed25519", "a/b/credentials.json"}));
}

TEST_F(Security, BrowseStaysInTheHomeTree) {
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;
  setenv("HOME", root.c_str(), 1);
  for (std::string mode : {"sandboxed", "yolo"}) {
    auto d = run("browse_directory", {{"path", base.string()}}, mode);
    auto& done = std::get<tools::Dispatched::Done>(d.v);
    EXPECT_EQ(done.error.value_or(""),
              "invalid_args: browse_directory: path " + base.string() + " is outside the user home tree");
    auto via_link = std::get<tools::Dispatched::Done>(run("browse_directory", {{"path", "~/link_out"}}, mode).v);
    EXPECT_EQ(via_link.error.value_or(""),
              "invalid_args: browse_directory: path " + (base / "outside").string() + " is outside the user home tree");
  }
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
