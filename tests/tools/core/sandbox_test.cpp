#include "tools/core/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "support/support.h"
#include "tools/tool_call.h"
#include "util/error.h"

namespace {

namespace fs = std::filesystem;
namespace sandbox = tools::sandbox;
using testsupport::TempDir;
using tools::RefusalKind;

std::string refusal(const std::expected<fs::path, tools::ToolError>& r,
                    RefusalKind want = RefusalKind::SandboxPathEscape) {
  if (r) return "passed: " + r->string();
  auto* ref = std::get_if<tools::ToolError::Refused>(&r.error().v);
  if (!ref) return "not refused: " + r.error().debug();
  EXPECT_EQ(ref->kind, want);
  return ref->message;
}

// A workspace /tmp/x/ws/a with a sibling /tmp/x/ws/b and a few links.
struct Jail : ::testing::Test {
  TempDir tmp;
  fs::path ws = fs::canonical(tmp.path) / "ws";
  fs::path root = ws / "a";
  std::optional<std::string> root_text = root.string();

  void SetUp() override {
    fs::create_directories(root / "src");
    fs::create_directories(ws / "b");
    testsupport::write_file(root / "b.txt", "x");
    testsupport::write_file(ws / "b" / "secret", "x");
    fs::create_symlink(ws / "b", root / "out_link");
    fs::create_symlink(root / "src", root / "in_link");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink(root / "loop2", root / "loop1");
    fs::create_symlink(root / "loop1", root / "loop2");
  }
  auto jail(std::string_view p, bool elevated = false) { return sandbox::jail_path(p, root_text, elevated); }
};

TEST_F(Jail, ElevatedResolvesNothing) {
  std::optional<std::string> r = "/work/a";
  EXPECT_EQ(*sandbox::jail_path("x", r, true), "/work/a/x");
  EXPECT_EQ(*sandbox::jail_path("../../etc/hosts", r, true), "/work/a/../../etc/hosts");
  EXPECT_EQ(*sandbox::jail_path("/etc/hosts", r, true), "/etc/hosts");
  EXPECT_EQ(*sandbox::jail_path("rel", std::nullopt, true), "rel");
}

TEST_F(Jail, SandboxedWithoutRootIsRefused) {
  for (auto p : {"x", "/etc/hosts", ""})
    EXPECT_EQ(refusal(sandbox::jail_path(p, std::nullopt, false)),
              "Sandboxed mode requires a workspace_root from the dispatcher");
}

TEST_F(Jail, InsidePathsResolve) {
  EXPECT_EQ(*jail(""), root);
  EXPECT_EQ(*jail("."), root);
  EXPECT_EQ(*jail("./src/../b.txt"), root / "b.txt");
  EXPECT_EQ(*jail("../a/b.txt"), root / "b.txt");
  EXPECT_EQ(*jail((root / "b.txt").string()), root / "b.txt");
  EXPECT_EQ(*jail("new/dir/f.txt"), root / "new/dir/f.txt");
  EXPECT_EQ(*jail("in_link/x"), root / "src/x");
  EXPECT_EQ(*jail("b.txt/x"), root / "b.txt/x");  // a file as folder: resolved through the file
}

TEST_F(Jail, EscapesAreRefused) {
  EXPECT_EQ(refusal(jail("../b")),
            "Resolved path " + (ws / "b").string() + " is outside workspace_root " + root.string());
  EXPECT_EQ(refusal(jail("/etc/hostname")), "Resolved path /etc/hostname is outside workspace_root " + root.string());
  EXPECT_EQ(refusal(jail("out_link/secret")),
            "Resolved path " + (ws / "b/secret").string() + " is outside workspace_root " + root.string());
  EXPECT_EQ(refusal(jail("out_link/new/file")),
            "Resolved path " + (ws / "b/new/file").string() + " is outside workspace_root " + root.string());
  std::string deep = "../../../../../../../../../../../../../../../../../../../../x";
  EXPECT_EQ(refusal(jail(deep)), "Path escapes workspace root: " + deep);
  EXPECT_EQ(refusal(jail("/..")), "Path escapes workspace root: /..");
  EXPECT_EQ(refusal(jail("dangling")), "Path resolution failed: No such file or directory (os error 2)");
  EXPECT_EQ(refusal(jail("loop1")), "Path resolution failed: Too many levels of symbolic links (os error 40)");
}

TEST_F(Jail, PrefixCollisionsAreOutside) {
  for (auto sibling : {"a2", "a_backup", "a.bak"}) {
    fs::create_directories(ws / sibling);
    EXPECT_EQ(refusal(jail((ws / sibling / "f").string())).rfind("Resolved path ", 0), 0u) << sibling;
    EXPECT_EQ(refusal(jail(std::string("../") + sibling)).rfind("Resolved path ", 0), 0u) << sibling;
  }
}

TEST_F(Jail, RootForms) {
  // A root reached through a link: both sides resolve, so inside stays inside.
  fs::create_symlink(root, tmp.path / "root_link");
  std::optional<std::string> linked = (tmp.path / "root_link").string();
  EXPECT_EQ(*sandbox::jail_path("b.txt", linked, false), root / "b.txt");

  std::optional<std::string> missing = "/nonexistent-vornik-root";
  EXPECT_EQ(refusal(sandbox::jail_path("/tmp", missing, false)),
            "workspace_root canonicalize failed: No such file or directory (os error 2)");
  std::optional<std::string> relative = "nonexistent-vornik-dir/ws";
  EXPECT_EQ(refusal(sandbox::jail_path("x", relative, false)), "Path resolution failed: no existing ancestor");
}

// Paths of hundreds of KB: the jail's work grows with the path, not with its
// square (before, one such path kept a worker busy for minutes).
TEST_F(Jail, LongPathsResolvePromptly) {
  for (size_t kb : {300, 600}) {
    std::string down, up;  // n folders down, n levels up
    while (down.size() < kb * 1024) down += "d/", up += "../";
    // A missing tail through the nearest existing ancestor, inside an existing folder.
    EXPECT_EQ(jail(down + "f.txt")->native(), root.native() + "/" + down + "f.txt") << kb;
    EXPECT_EQ(jail("src/" + down + "f.txt")->native(), root.native() + "/src/" + down + "f.txt") << kb;
    // Down and back up again to a file of the root.
    EXPECT_EQ(*jail(down + up + "b.txt"), root / "b.txt") << kb;
    // One level further up is outside.
    EXPECT_EQ(refusal(jail(down + up + "../b")),
              "Resolved path " + (ws / "b").string() + " is outside workspace_root " + root.string())
        << kb;
    EXPECT_EQ(refusal(jail(up + up)).substr(0, 29), "Path escapes workspace root: ") << kb;
    // An absolute path outside, long and missing.
    EXPECT_EQ(refusal(jail("/nonexistent-vornik/" + down)).rfind("Resolved path /nonexistent-vornik/d/d/", 0), 0u);
  }
}

// The file tools check paths on the blocking pool: several long-path calls at
// once still answer, each with its own failure, and a plain call beside them too.
TEST_F(Jail, LongPathCallsAnswer) {
  std::string down;
  while (down.size() < 500 * 1024) down += "d/";
  down += "f.txt";
  std::vector<std::future<tools::ToolResult>> calls;
  for (int i = 0; i < 12; ++i) {
    std::string tool = i % 3 == 0 ? "read_file" : i % 3 == 1 ? "list_dir" : "edit_file";
    tools::json args = {{"path", down}, {"old_string", "a"}, {"new_string", "b"}};
    calls.push_back(std::async(std::launch::async, [tool, args, this] {
      return tooltest::call(tool, args, tooltest::sandboxed(root.string()));
    }));
  }
  auto plain = tooltest::call("read_file", {{"path", "b.txt"}}, tooltest::sandboxed(root.string()));
  ASSERT_TRUE(plain) << tooltest::error_text(plain);
  EXPECT_EQ((*plain)["content"], "x");
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_NE(tooltest::error_text(r).find("File name too long (os error 36)"), std::string::npos)
        << tooltest::error_text(r).substr(0, 200);
  }
}

TEST(RelativeToRoot, StripsTheCanonicalRootByComponents) {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  EXPECT_EQ(sandbox::relative_to_root(root / "src/.env", root.string()), "src/.env");
  EXPECT_EQ(sandbox::relative_to_root(root, root.string()), "");
  EXPECT_EQ(sandbox::relative_to_root(root.string() + "x/y", root.string()), root.string() + "x/y");
  EXPECT_EQ(sandbox::relative_to_root("/elsewhere/f", root.string()), "/elsewhere/f");
  // An unresolvable root is used as given.
  EXPECT_EQ(sandbox::relative_to_root("/no/such/root/f", "/no/such/root/"), "f");
  // Paths walked under a linked root keep the link, so nothing is stripped.
  TempDir other;
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", other.path / "via");
  EXPECT_EQ(sandbox::relative_to_root(other.path / "via/f", (other.path / "via").string()), other.path / "via/f");
}

TEST(Sensitive, ListAndSkipFlag) {
  for (auto p : {".env", "config/.env.production", ".git/config", "sub/.git/config", ".ssh/id_rsa", "deploy/server.pem",
                 "a/b/credentials.json", "id_ed25519.pub", ".aws/credentials", ".env.local", "x.key", ".npmrc",
                 "home/.netrc", "keys/id_rsa_old"}) {
    auto r = sandbox::check_sensitive(p, false);
    ASSERT_FALSE(r) << p;
    auto& ref = std::get<tools::ToolError::Refused>(r.error().v);
    EXPECT_EQ(ref.kind, RefusalKind::SensitiveFile);
    EXPECT_EQ(ref.message, std::string(p) + " is in the sensitive-file patterns list — grant fs_full to allow.");
    EXPECT_TRUE(sandbox::check_sensitive(p, true)) << p;
  }
  for (auto p : {".envrc", "env", ".gitconfig", "src/notes.txt", ".ssh", "", "dir.pem/notes.txt", "git/config"})
    EXPECT_TRUE(sandbox::check_sensitive(p, false)) << p;
  EXPECT_EQ(sandbox::sensitive_patterns().size(), 15u);
}

// The shell gate reads HOME's settings file on every call.
struct ShellGate : ::testing::Test {
  TempDir home;
  std::optional<std::string> saved;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved = h;
    setenv("HOME", home.path.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      setenv("HOME", saved->c_str(), 1);
    else
      unsetenv("HOME");
  }
  void settings(std::string_view text) {
    auto p = sandbox::settings_path(home.path.string());
    fs::create_directories(p.parent_path());
    testsupport::write_file(p, text);
  }
  static std::string gate(bool elevated = false, bool builtin = false) {
    auto r = sandbox::check_command(elevated, builtin);
    if (r) return "pass";
    auto& ref = std::get<tools::ToolError::Refused>(r.error().v);
    EXPECT_EQ(ref.kind, RefusalKind::SandboxCommandNotAllowed);
    return ref.message;
  }
};

constexpr const char* kRefused = "这台 Mac 没打开「允许 Tamo 跑命令」，这条要你点头";

TEST_F(ShellGate, OnlyShellFreeTrueOpensIt) {
  EXPECT_EQ(gate(), kRefused);  // no file
  EXPECT_EQ(gate(true, false), "pass");
  EXPECT_EQ(gate(false, true), "pass");
  struct Case {
    const char* text;
    bool open;
  };
  for (auto c : {Case{R"({"shell_free": true})", true}, Case{R"({"shell_free":true,"remote_ok":false})", true},
                 Case{R"({"shell_free": "true"})", false}, Case{R"({"shell_free": 1})", false},
                 Case{R"({"shell_free": false})", false}, Case{R"({})", false}, Case{R"([true])", false},
                 Case{"not json", false}, Case{"", false}, Case{"{\"shell_free\": true, \"x\": \"\xff\"}", false}}) {
    settings(c.text);
    EXPECT_EQ(gate(), c.open ? "pass" : kRefused) << c.text;
  }
  // Read afresh: a change applies to the next call.
  settings(R"({"shell_free": true})");
  EXPECT_EQ(gate(), "pass");
  fs::remove(sandbox::settings_path(home.path.string()));
  EXPECT_EQ(gate(), kRefused);
}

TEST_F(ShellGate, StaysClosedWithoutAnAbsoluteHome) {
  // A settings file in the working folder must not open the gate.
  TempDir cwd;
  auto old = fs::current_path();
  fs::current_path(cwd.path);
  auto rel = sandbox::settings_path("");
  fs::create_directories(cwd.path / rel.parent_path());
  testsupport::write_file(cwd.path / rel, R"({"shell_free": true})");
  fs::create_directories(cwd.path / "h" / rel.parent_path());
  testsupport::write_file(cwd.path / "h" / rel, R"({"shell_free": true})");

  unsetenv("HOME");
  EXPECT_EQ(gate(), kRefused);
  setenv("HOME", "", 1);
  EXPECT_EQ(gate(), kRefused);
  setenv("HOME", "h", 1);
  EXPECT_EQ(gate(), kRefused);
  setenv("HOME", (cwd.path / "h").c_str(), 1);
  EXPECT_EQ(gate(), "pass");  // the same file through an absolute HOME
  fs::current_path(old);
}

}  // namespace

namespace {

// What an open beneath the root gives: the file's content, or the errno's name.
std::string opened(std::expected<util::Fd, int> fd) {
  if (!fd) return util::os_error_text(fd.error());
  std::string out(64, '\0');
  ssize_t n = ::read(fd->get(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Both ways of opening beneath: openat2, and the walk of kernels without it.
struct Beneath : Jail, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    Jail::SetUp();
    sandbox::walk_only() = GetParam();
  }
  void TearDown() override { sandbox::walk_only() = false; }
};

TEST_P(Beneath, OpensNoLinkAndNothingAboveTheFolder) {
  testsupport::write_file(root / "src/in.txt", "inside");
  fs::create_symlink(root / "b.txt", root / "src/file_link");
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    std::string relative;
    std::string want;
  } cases[] = {
      {"src/in.txt", "inside"},
      {"./src//in.txt", "inside"},
      {"b.txt", "x"},
      {"in_link/in.txt", util::os_error_text(ELOOP)},  // a link on the way, even one that stays inside
      {"out_link/secret", util::os_error_text(ELOOP)},
      {"src/file_link", util::os_error_text(ELOOP)},  // a final link
      {"../a/b.txt", util::os_error_text(EXDEV)},
      {(root / "b.txt").string(), util::os_error_text(EXDEV)},
      {"b.txt/x", util::os_error_text(ENOTDIR)},
      {"nope", util::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(opened(sandbox::open_beneath(dir, c.relative, O_RDONLY)), c.want) << c.relative;
  ::close(dir);

  // What the jail resolved opens beneath the root: a link inside pointing
  // inside resolves to its target first, and the target opens.
  auto through = jail("in_link/in.txt");
  ASSERT_TRUE(through);
  EXPECT_EQ(opened(sandbox::open_jailed(*through, root_text, false, O_RDONLY)), "inside");
  // A resolved path swapped for a link since: refused, sandboxed; followed, elevated.
  fs::remove(root / "b.txt");
  fs::create_symlink(ws / "b/secret", root / "b.txt");
  EXPECT_EQ(opened(sandbox::open_jailed(root / "b.txt", root_text, false, O_RDONLY)), util::os_error_text(ELOOP));
  EXPECT_EQ(opened(sandbox::open_jailed(root / "b.txt", root_text, true, O_RDONLY)), "x");
  // A folder on the way swapped for a link: nothing is created through it.
  fs::rename(root / "src", root / "src.moved");
  fs::create_symlink(ws / "b", root / "src");
  auto made = sandbox::create_dirs_jailed(root / "src/new/deeper", root_text, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), ELOOP);
  EXPECT_FALSE(fs::exists(ws / "b/new"));
  EXPECT_EQ(opened(sandbox::open_jailed(root / "src/secret", root_text, false, O_RDONLY)), util::os_error_text(ELOOP));
  // Creating beneath makes the missing folders.
  EXPECT_TRUE(sandbox::create_dirs_jailed(root / "src.moved/new/deeper", root_text, false));
  EXPECT_TRUE(fs::is_directory(root / "src.moved/new/deeper"));
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
