#include "tools/handlers/dirs.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/support.h"
#include "tools/tool_call.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::touch;
using tools::json;
using tooltest::call;
using tooltest::error_text;

// Names of a folder in the order the system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  util::Dir d(::opendir(dir.c_str()));
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  return out;
}

struct Dirs : ::testing::Test {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  tools::ToolResult run(const std::string& tool, json args) {
    return call(tool, std::move(args), tooltest::sandboxed(root.string()));
  }
  json ok(const std::string& tool, json args) {
    auto r = run(tool, std::move(args));
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }
};

TEST_F(Dirs, ListDirDefaultsAndEntries) {
  touch(root / "f.txt", "hello");
  touch(root / ".hidden", "");
  fs::create_directories(root / "sub");
  fs::create_symlink(root / "sub", root / "link");
  for (json args : {json::object(), json{{"path", 42}}, json{{"path", "."}}}) {
    auto r = ok("list_dir", args);
    EXPECT_EQ(r["path"], root.string());
    std::map<std::string, json> by_name;
    for (auto& e : r["entries"]) by_name[e["name"]] = e;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name["f.txt"].dump(), R"({"is_dir":false,"name":"f.txt","size":5})");
    EXPECT_EQ(by_name[".hidden"]["size"], 0);
    EXPECT_EQ(by_name["sub"]["is_dir"], true);
    // A link is never a folder; its size is the link's own (its target's length).
    EXPECT_EQ(by_name["link"]["is_dir"], false);
    EXPECT_EQ(by_name["link"]["size"], (root / "sub").string().size());
  }
  EXPECT_EQ(error_text(run("list_dir", {{"path", "f.txt"}})), "list_dir(f.txt): Not a directory (os error 20)");
  EXPECT_EQ(error_text(run("list_dir", {{"path", "nope"}})), "list_dir(nope): No such file or directory (os error 2)");
}

TEST_F(Dirs, ListDirStopsAtOneThousandInListingOrder) {
  for (int i = 0; i < 1500; ++i) touch(root / "many" / ((i % 7 ? "f" : ".h") + std::to_string(i)), "");
  auto r = ok("list_dir", {{"path", "many"}});
  auto order = listing(root / "many");
  ASSERT_EQ(r["entries"].size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(r["entries"][i]["name"], order[i]);
}

// browse_directory works on HOME; each test points HOME at a temporary folder.
struct Browse : ::testing::Test {
  TempDir tmp;
  fs::path home = fs::canonical(tmp.path) / "home";
  std::optional<std::string> saved;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved = h;
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      setenv("HOME", saved->c_str(), 1);
    else
      unsetenv("HOME");
  }
  tools::ToolResult run(json args) { return call("browse_directory", std::move(args), tooltest::sandboxed("/")); }
  std::vector<std::string> names(const json& r) {
    std::vector<std::string> out;
    for (auto& e : r["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(Browse, ResolvesHomeForms) {
  fs::create_directories(home / "Documents");
  for (json args : {json::object(), json{{"path", ""}}, json{{"path", "~"}}, json{{"path", 5}}}) {
    auto r = run(args);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)["path"], home.string());
    EXPECT_EQ((*r)["home"], home.string());
  }
  EXPECT_EQ((*run({{"path", "~/Documents"}}))["path"], (home / "Documents").string());
  EXPECT_EQ((*run({{"path", (home / "Documents/..").string()}}))["path"], home.string());

  // HOME as set (a link to the folder) is reported as such; the path is canonical.
  fs::create_symlink(home, tmp.path / "home_link");
  setenv("HOME", (tmp.path / "home_link").c_str(), 1);
  auto viaLink = run(json::object());
  EXPECT_EQ((*viaLink)["home"], (tmp.path / "home_link").string());
  EXPECT_EQ((*viaLink)["path"], home.string());
}

TEST_F(Browse, RefusalsAndFailures) {
  fs::create_directories(tmp.path / "outside");
  fs::create_symlink(tmp.path / "outside", home / "escape");
  touch(home / "file.txt");
  auto outside = fs::canonical(tmp.path / "outside").string();
  struct Case {
    json args;
    std::string error;
    bool invalid_args;
  };
  const Case cases[] = {
      {{{"path", (home / "..").string()}},
       "browse_directory: path " + fs::canonical(tmp.path).string() + " is outside the user home tree",
       true},
      {{{"path", "~/escape"}}, "browse_directory: path " + outside + " is outside the user home tree", true},
      {{{"path", "/"}}, "browse_directory: path / is outside the user home tree", true},
      {{{"path", "~/file.txt"}}, "browse_directory: " + (home / "file.txt").string() + " is not a directory", true},
      {{{"path", "~/missing"}},
       "browse_directory(" + (home / "missing").string() + "): No such file or directory (os error 2)",
       false},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(error_text(r), c.error) << c.args.dump();
    EXPECT_EQ(tooltest::refusal_kind(r) == tools::RefusalKind::InvalidArgs, c.invalid_args) << c.args.dump();
  }
  // Outside the home tree is an invalid-arguments result even in yolo mode.
  auto d = tooltest::dispatch("browse_directory", {{"path", "/"}}, "yolo", std::nullopt);
  EXPECT_EQ(*std::get<tools::Dispatched::Done>(d.v).error,
            "invalid_args: browse_directory: path / is outside the user home tree");

  unsetenv("HOME");
  EXPECT_EQ(error_text(run(json::object())), "HOME env not set — can't resolve user home");
  setenv("HOME", (tmp.path / "gone").c_str(), 1);
  EXPECT_EQ(error_text(run({{"path", "/tmp"}})), "HOME unreadable: No such file or directory (os error 2)");
}

TEST_F(Browse, HidesAndOrders) {
  for (auto n : {".git", ".config", "Library", "Pictures", "Music", "Movies", "Public", "Applications", "library",
                 "Pictures2", "Banana", "apple", "cherry", "Zed", "gitfile", "gitdir", "Éclair", "eclair"})
    fs::create_directories(home / n);
  touch(home / "plain.txt");
  fs::create_symlink(home / "apple", home / "apple_link");
  touch(home / "gitfile" / ".git", "gitdir: elsewhere");
  fs::create_directories(home / "gitdir" / ".git");
  auto r = run(json::object());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"gitdir", "gitfile", "apple", "Banana", "cherry", "eclair", "library",
                                                 "Pictures2", "Zed", "Éclair"}));
  EXPECT_EQ((*r)["entries"][0].dump(),
            json({{"is_git", true}, {"name", "gitdir"}, {"path", (home / "gitdir").string()}}).dump());
  EXPECT_EQ((*r)["truncated"], false);
}

TEST_F(Browse, TruncatesAtFiveHundred) {
  for (int i = 0; i < 499; ++i) fs::create_directories(home / "d" / ("f" + std::to_string(i)));
  auto r499 = run({{"path", "~/d"}});
  EXPECT_EQ((*r499)["entries"].size(), 499u);
  EXPECT_EQ((*r499)["truncated"], false);
  fs::create_directories(home / "d" / "last");
  auto r500 = run({{"path", "~/d"}});
  EXPECT_EQ((*r500)["entries"].size(), 500u);
  EXPECT_EQ((*r500)["truncated"], true);
}

TEST(ListingOrder, GitFirstThenLowerCasedNameStable) {
  std::vector<tools::handlers::BrowseEntry> e = {{"b", "1", false}, {"B", "2", false}, {"ab", "3", false},
                                                 {"a", "4", false}, {"z", "5", true},  {"Ä", "6", false}};
  tools::handlers::listing_order(e);
  std::vector<std::string> got;
  for (auto& x : e) got.push_back(x.path);
  EXPECT_EQ(got, (std::vector<std::string>{"5", "4", "3", "1", "2", "6"}));
}

TEST(BrowseHidden, Names) {
  using tools::handlers::browse_is_hidden_or_sensitive;
  for (auto n : {"", ".", ".git", ".config", "Music", "Movies", "Public", "Library", "Pictures", "Applications"})
    EXPECT_TRUE(browse_is_hidden_or_sensitive(n)) << n;
  for (auto n : {"library", "Pictures2", "music", "Documents", "Library "})
    EXPECT_FALSE(browse_is_hidden_or_sensitive(n)) << n;
}

TEST_F(Dirs, GlobMatchesRelativePaths) {
  touch(root / "notes.txt");
  touch(root / "src/notes.txt");
  touch(root / "src/main.cpp");
  for (auto skip : {"node_modules", "target", ".git", "deep/a/node_modules", "src/target"})
    touch(root / skip / "x.txt");
  fs::create_directories(root / "linked_to");
  touch(root / "linked_to/inner.txt");
  fs::create_symlink(root / "linked_to", root / "dirlink.txt");

  auto r = ok("glob", {{"pattern", "*.txt"}});
  std::set<std::string> got(r["matches"].begin(), r["matches"].end());
  EXPECT_EQ(got, (std::set<std::string>{"notes.txt", "src/notes.txt", "linked_to/inner.txt", "dirlink.txt"}));
  EXPECT_EQ(r["pattern"], "*.txt");

  auto all = ok("glob", {{"pattern", "**"}});
  for (auto& m : all["matches"]) {
    std::string s = m;
    EXPECT_EQ(s.find("node_modules"), std::string::npos) << s;
    EXPECT_EQ(s.find("target"), std::string::npos) << s;
    EXPECT_EQ(s.find(".git"), std::string::npos) << s;
    EXPECT_NE(s, "dirlink.txt/inner.txt");  // links are not entered
  }
  // Folders match like files.
  auto dirs = ok("glob", {{"pattern", "{src,deep/a}"}});
  EXPECT_EQ(std::set<std::string>(dirs["matches"].begin(), dirs["matches"].end()),
            (std::set<std::string>{"src", "deep/a"}));
}

TEST_F(Dirs, GlobWalkOrder) {
  touch(root / "f1");
  touch(root / "f2");
  touch(root / "d1/in1");
  touch(root / "d2/in2");
  auto r = ok("glob", {{"pattern", "**"}});
  std::vector<std::string> want = listing(root);
  std::vector<std::string> dirs;
  for (auto& n : want)
    if (n[0] == 'd') dirs.push_back(n);
  // The subfolder found last is entered first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) want.push_back(*it + "/in" + it->substr(1));
  EXPECT_EQ(r["matches"].get<std::vector<std::string>>(), want);
}

TEST_F(Dirs, GlobStopsAtFiveThousand) {
  for (int i = 0; i < 5200; ++i) touch(root / "big" / ("f" + std::to_string(i)), "");
  auto r = ok("glob", {{"pattern", "big/*"}});
  EXPECT_EQ(r["matches"].size(), 5000u);
}

TEST_F(Dirs, GlobRootThroughALinkReportsFullPaths) {
  touch(root / "real/a.txt");
  fs::create_symlink(root / "real", root / "ws_link");
  std::string linked = (root / "ws_link").string();
  auto r = call("glob", {{"pattern", "**/*.txt"}}, tooltest::sandboxed(linked));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["matches"], json::array({linked + "/a.txt"}));
  auto plain = call("glob", {{"pattern", "*.txt"}}, tooltest::sandboxed(linked));
  EXPECT_EQ((*plain)["matches"], json::array({linked + "/a.txt"}));  // "*" crosses "/"
  auto none = call("glob", {{"pattern", "a.txt"}}, tooltest::sandboxed(linked));
  EXPECT_EQ((*none)["matches"], json::array());
}

TEST_F(Dirs, GlobRefusals) {
  auto no_root = tooltest::dispatch("glob", {{"pattern", "*"}}, "yolo", std::nullopt);
  EXPECT_EQ(*std::get<tools::Dispatched::Done>(no_root.v).error,
            "invalid_args: glob requires a workspace_root from the dispatcher");
  EXPECT_EQ(error_text(run("glob", json::object())), "missing required arg \"pattern\"");
  EXPECT_EQ(error_text(run("glob", {{"pattern", "a**"}})),
            "invalid glob pattern \"a**\": error parsing glob 'a**': invalid use of **; must be one path component");
  EXPECT_EQ(error_text(run("glob", {{"pattern", "x}"}})),
            "invalid glob pattern \"x}\": error parsing glob 'x}': unopened alternate group; missing '{' (maybe escape "
            "'}' with '[}]'?)");
  // A root that cannot be opened yields no matches, not an error.
  auto missing = call("glob", {{"pattern", "*"}}, tooltest::sandboxed((root / "missing").string()));
  EXPECT_EQ((*missing)["matches"], json::array());
}

}  // namespace
