#include "tools/handlers/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>

#include "support/backend_peer.h"
#include "support/link_swapper.h"
#include "support/support.h"
#include "tools/core/sandbox.h"
#include "tools/tool_call.h"
#include "util/base64.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using tools::json;
using tooltest::call;
using tooltest::error_text;

const std::string kPng = "\x89PNG\r\n\x1A\n";

struct Files : ::testing::Test {
  TempDir tmp;
  std::string root = fs::canonical(tmp.path).string();

  tools::ToolResult run(const std::string& tool, json args) {
    return call(tool, std::move(args), tooltest::sandboxed(root));
  }
  json ok(const std::string& tool, json args) {
    auto r = run(tool, std::move(args));
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : json();
  }
  void put(const std::string& rel, std::string_view data) {
    fs::create_directories((fs::path(root) / rel).parent_path());
    testsupport::write_file(fs::path(root) / rel, data);
  }
  std::string get(const std::string& rel) { return testsupport::read_file(fs::path(root) / rel); }
};

TEST(SniffImageMime, FirstMatchWins) {
  using tools::handlers::sniff_image_mime;
  struct Case {
    std::string head;
    const char* mime;
  };
  const Case cases[] = {
      {"", nullptr},
      {"\xFF\xD8", nullptr},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {kPng, "image/png"},
      {kPng.substr(0, 7), nullptr},
      {"GIF8", nullptr},
      {"GIF87a", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"GIF88a", nullptr},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), nullptr},
      {std::string("RIFF\0\0\0\0WEB", 11), nullptr},
      {"hello world, plain text", nullptr},
  };
  for (const auto& c : cases) {
    auto m = sniff_image_mime(c.head);
    EXPECT_EQ(m ? std::string(*m) : "none", c.mime ? c.mime : "none") << testing::PrintToString(c.head);
  }
  // Only the first 16 bytes count.
  EXPECT_FALSE(sniff_image_mime(std::string(16, 'x') + "\xFF\xD8\xFF"));
}

TEST(Base64, EncodeAndStrictDecode) {
  using util::base64::decode;
  using util::base64::encode;
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("\xFF\xFE"), "//4=");
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xFF\x80", 3)})
    EXPECT_EQ(*decode(encode(s)), s);
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm9vZg", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm!v", "Invalid symbol 33, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
  };
  for (const auto& b : bad) {
    auto r = decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST_F(Files, ReadTextSizesAndTruncation) {
  put("empty", "");
  auto e = ok("read_file", {{"path", "empty"}});
  EXPECT_EQ(e.dump(), json({{"content", ""}, {"path", root + "/empty"}, {"size", 0}, {"truncated", false}}).dump());
  auto eb = ok("read_file", {{"path", "empty"}, {"with_bytes", true}});
  EXPECT_EQ(eb["content_b64"], "");
  EXPECT_FALSE(eb.contains("mime_type"));

  put("exact", std::string(1'000'000, 'a'));
  auto x = ok("read_file", {{"path", "exact"}});
  EXPECT_EQ(x["size"], 1'000'000);
  EXPECT_EQ(x["truncated"], false);
  EXPECT_EQ(x["content"].get<std::string>().size(), 1'000'000u);

  // A two-byte character cut at the boundary becomes one U+FFFD.
  put("big", std::string(999'999, 'a') + "\xC3\xA9" + "tail");
  auto b = ok("read_file", {{"path", "big"}});
  EXPECT_EQ(b["size"], 1'000'005);
  EXPECT_EQ(b["truncated"], true);
  EXPECT_EQ(b["content"], std::string(999'999, 'a') + "\xEF\xBF\xBD\n[…truncated, file is larger than 1MB]");
  EXPECT_FALSE(b.contains("content_b64"));

  put("one_over", std::string(1'000'001, 'b'));
  EXPECT_EQ(ok("read_file", {{"path", "one_over"}})["size"], 1'000'001);
}

// Many reads of a small file at once, as a storm of calls brings them: each
// read holds what the file holds, not the megabyte a text result may carry,
// so the pool's threads reading side by side hold little between them.
TEST_F(Files, ManyConcurrentReadsOfASmallFileStayWithinAMemoryBound) {
  const std::string text = "a small file the backend asks for over and over: sixty-eight bytes.\n";
  ASSERT_EQ(text.size(), 68u);
  put("small.txt", text);
  EXPECT_EQ(ok("read_file", {{"path", "small.txt"}})["content"], text);  // the pool and the jail warmed up
  constexpr int kCalls = 4000;
  const long long rss_before = testsupport::rss_kib();
  testsupport::reset_peak();
  const long long peak_before = testsupport::peak_kib();
  std::vector<std::future<tools::Dispatched>> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(boost::asio::co_spawn(
        runtime::io(), tools::dispatch("read_file", {{"path", "small.txt"}}, "sandboxed", root, 30000),
        boost::asio::use_future));
  int whole = 0;
  for (auto& c : calls) whole += tooltest::ok(c.get())["content"] == text;
  EXPECT_EQ(whole, kCalls);
  const long long peak = testsupport::peak_kib() - peak_before, kept = testsupport::rss_kib() - rss_before;
  RecordProperty("peak_growth_mib", std::to_string(peak >> 10));
  RecordProperty("rss_growth_mib", std::to_string(kept >> 10));
  std::cout << kCalls << " concurrent reads of a 68-byte file: peak +" << (peak >> 10) << " MiB, kept +" << (kept >> 10)
            << " MiB\n";
  // The pool's threads (up to 512, each with its stack) and the results cost
  // a few tens of MiB; a megabyte a read would cost hundreds. AddressSanitizer
  // keeps freed memory in its quarantine (256 MiB by default) and more per thread.
  constexpr long long kSanitizerKib = testsupport::kAddressSanitizer ? 384 << 10 : 0;
  EXPECT_LT(peak, (96 << 10) + kSanitizerKib) << "peak grew by " << peak << " KiB";
}

TEST_F(Files, ReadLossyTextAndByteChannel) {
  put("bad.txt", "ok\xFFno");
  auto r = ok("read_file", {{"path", "bad.txt"}, {"with_bytes", "true"}});  // a string is not true
  EXPECT_EQ(r["content"], "ok\xEF\xBF\xBDno");
  EXPECT_FALSE(r.contains("content_b64"));
  auto rb = ok("read_file", {{"path", "bad.txt"}, {"with_bytes", true}});
  EXPECT_EQ(rb["content"], "ok\xEF\xBF\xBDno");
  EXPECT_EQ(rb["content_b64"], util::base64::encode("ok\xFFno"));
}

TEST_F(Files, ReadImages) {
  put("tiny.jpg", "\xFF\xD8\xFF");
  auto j = ok("read_file", {{"path", "tiny.jpg"}});
  EXPECT_EQ(j.dump(), json({{"content", "[image bytes: 3 B, MIME image/jpeg]"},
                            {"content_b64", "/9j/"},
                            {"mime_type", "image/jpeg"},
                            {"path", root + "/tiny.jpg"},
                            {"size", 3},
                            {"truncated", false}})
                          .dump());
  put("not.jpg", "\xFF\xD8");
  EXPECT_FALSE(ok("read_file", {{"path", "not.jpg"}}).contains("mime_type"));

  std::string png = kPng + std::string(1'000'001 - kPng.size(), '\0');
  put("big.png", png);
  auto p = ok("read_file", {{"path", "big.png"}});
  EXPECT_EQ(p["content"], "[image bytes: 1000001 B, MIME image/png]");
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["content_b64"], util::base64::encode(png));

  put("five.png", kPng + std::string(5'000'000 - kPng.size(), 'x'));
  EXPECT_EQ(ok("read_file", {{"path", "five.png"}})["size"], 5'000'000);
  put("huge.png", kPng + std::string(5'000'001 - kPng.size(), 'x'));
  EXPECT_EQ(error_text(run("read_file", {{"path", "huge.png"}})),
            "read_file(huge.png): file is 5000001B, max bytes channel is 5000000B");
  put("huge.txt", std::string(5'000'001, 'x'));
  EXPECT_EQ(error_text(run("read_file", {{"path", "huge.txt"}, {"with_bytes", true}})),
            "read_file(huge.txt): file is 5000001B, max bytes channel is 5000000B");
  EXPECT_EQ(ok("read_file", {{"path", "huge.txt"}})["truncated"], true);  // a text read has no upper size
}

TEST_F(Files, ReadErrors) {
  EXPECT_EQ(error_text(run("read_file", json::object())), "missing required arg \"path\"");
  EXPECT_EQ(error_text(run("read_file", {{"path", 7}})), "missing required arg \"path\"");
  EXPECT_EQ(error_text(run("read_file", {{"path", "nope.txt"}})),
            "read_file(nope.txt): No such file or directory (os error 2)");
  fs::create_directories(fs::path(root) / "dir");
  EXPECT_EQ(error_text(run("read_file", {{"path", "dir"}})), "read_file(dir): Is a directory (os error 21)");
}

TEST_F(Files, WriteContentRules) {
  auto w = ok("write_file", {{"path", "a/b/c.txt"}, {"content", "héllo"}});
  EXPECT_EQ(w.dump(), json({{"bytes_written", 6}, {"path", root + "/a/b/c.txt"}}).dump());
  EXPECT_EQ(get("a/b/c.txt"), "héllo");

  EXPECT_EQ(ok("write_file", {{"path", "empty"}, {"content", ""}})["bytes_written"], 0);
  EXPECT_EQ(get("empty"), "");
  ok("write_file", {{"path", "bin"}, {"content", nullptr}, {"content_b64", "AP8="}});
  EXPECT_EQ(get("bin"), std::string("\0\xFF", 2));
  ok("write_file", {{"path", "a/b/c.txt"}, {"content", "x"}});  // replaces the whole content
  EXPECT_EQ(get("a/b/c.txt"), "x");

  struct Bad {
    json args;
    const char* error;
  };
  const Bad bad[] = {
      {{{"content", "x"}}, "missing required arg \"path\""},
      {{{"path", "f"}, {"content", ""}, {"content_b64", ""}},
       "write_file: pass either content (text) or content_b64 (bytes), not both"},
      {{{"path", "f"}}, "write_file: missing content (text) or content_b64 (bytes)"},
      {{{"path", "f"}, {"content", 5}}, "write_file: missing content (text) or content_b64 (bytes)"},
      {{{"path", "f"}, {"content_b64", "Zg="}}, "invalid content_b64: Invalid padding"},
      {{{"path", "f"}, {"content_b64", "Z!=="}}, "invalid content_b64: Invalid symbol 33, offset 1."},
      // content rules come before the path check
      {{{"path", "/etc/passwd"}, {"content_b64", "Z"}}, "invalid content_b64: Invalid input length: 1"},
  };
  for (const auto& b : bad) {
    auto r = run("write_file", b.args);
    EXPECT_EQ(error_text(r), b.error) << b.args.dump();
    EXPECT_EQ(tooltest::refusal_kind(r), tools::RefusalKind::InvalidArgs);
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "f"));
}

TEST_F(Files, WriteFailures) {
  put("file", "x");
  EXPECT_EQ(error_text(run("write_file", {{"path", "file/sub/x.txt"}, {"content", "y"}})),
            "mkdir " + root + "/file/sub: Not a directory (os error 20)");
  fs::create_directories(fs::path(root) / "dir");
  EXPECT_EQ(error_text(run("write_file", {{"path", "dir"}, {"content", "y"}})),
            "write_file(dir): Is a directory (os error 21)");
}

// A write replaces the file by a new one renamed over its name: the file
// keeps its mode (and its owner and group where this user may give them), its
// extended attributes and access control list, and a link keeps leading to
// it. A file with a second name is written in place, so that every name reads
// the new content. Nothing is left beside it.
TEST_F(Files, WriteReplacesTheFileAndKeepsItsModeAndLinks) {
  const fs::path dir(root);
  put("private.txt", "old");
  fs::permissions(dir / "private.txt", fs::perms(0640));
  const bool superuser = ::geteuid() == 0;  // only root may give a file to another owner
  if (superuser) ASSERT_EQ(::chown((dir / "private.txt").c_str(), 4242, 4343), 0);
  ok("write_file", {{"path", "private.txt"}, {"content", "new"}});
  EXPECT_EQ(get("private.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (superuser) EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{4242}, gid_t{4343}));

  // An attribute and an access list go with the new file; the owning group
  // the list shuts out stays shut out.
  put("tagged.txt", "old");
  fs::permissions(dir / "tagged.txt", fs::perms(0600));
  ASSERT_EQ(::setxattr((dir / "tagged.txt").c_str(), "user.origin", "here", 4, 0), 0);
  const bool with_acl = ::access("/usr/bin/setfacl", X_OK) == 0;
  std::string acl;
  if (with_acl) {
    auto set = testsupport::run_program({"setfacl", "-m", "u:4242:rw,g::-", (dir / "tagged.txt").string()});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    acl = testsupport::run_program({"getfacl", "-cp", (dir / "tagged.txt").string()}).out;
  }
  ok("edit_file", {{"path", "tagged.txt"}, {"old_string", "old"}, {"new_string", "new"}});
  EXPECT_EQ(get("tagged.txt"), "new");
  char origin[16] = {};
  EXPECT_EQ(::getxattr((dir / "tagged.txt").c_str(), "user.origin", origin, sizeof origin), 4);
  EXPECT_STREQ(origin, "here");
  if (with_acl) EXPECT_EQ(testsupport::run_program({"getfacl", "-cp", (dir / "tagged.txt").string()}).out, acl);

  ok("write_file", {{"path", "fresh.txt"}, {"content", "x"}});  // the default mode under the mask
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

  // Through a link, sandboxed (the jail resolves it) and elevated: the link
  // stays, the file it leads to changes.
  put("target.txt", "old");
  fs::create_symlink("target.txt", dir / "link.txt");
  ok("write_file", {{"path", "link.txt"}, {"content", "sandboxed"}});
  auto yolo = call("edit_file", {{"path", root + "/link.txt"}, {"old_string", "sandboxed"}, {"new_string", "yolo"}},
                   tooltest::yolo());
  EXPECT_TRUE(yolo) << error_text(yolo);
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(get("target.txt"), "yolo");

  put("a.txt", "old");
  fs::create_hard_link(dir / "a.txt", dir / "b.txt");
  ok("edit_file", {{"path", "a.txt"}, {"old_string", "old"}, {"new_string", "new"}});
  EXPECT_EQ(get("a.txt"), "new");
  EXPECT_EQ(get("b.txt"), "new");
  EXPECT_EQ(fs::hard_link_count(dir / "a.txt"), 2u);

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "fresh.txt", "link.txt", "private.txt", "tagged.txt",
                                          "target.txt"}));
}

// A killed write leaves its temporary file beside the file, under a name of
// the file's own; the next write of the file clears such a leftover away and
// takes its place, but leaves one whose writer still holds it (locked).
TEST_F(Files, WriteClearsWhatAKilledWriteLeft) {
  put("f.txt", "old");
  put(".f.txt.vornik-0.tmp", "a write at work");
  put(".f.txt.vornik-1.tmp", "half of a killed write");
  util::Fd held(::open((fs::path(root) / ".f.txt.vornik-0.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ok("write_file", {{"path", "f.txt"}, {"content", "new"}});
  EXPECT_EQ(get("f.txt"), "new");
  EXPECT_EQ(get(".f.txt.vornik-0.tmp"), "a write at work");
  EXPECT_FALSE(fs::exists(fs::path(root) / ".f.txt.vornik-1.tmp"));
}

// A write that fails part-way (here at a limit on file sizes) leaves the
// file as it was and nothing beside it.
TEST_F(Files, AWriteThatFailsKeepsTheOldFile) {
  put("f.txt", "old content");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run("write_file", {{"path", "f.txt"}, {"content", std::string(2 << 20, 'x')}});
  auto e = run("edit_file", {{"path", "f.txt"}, {"old_string", "old"}, {"new_string", std::string(2 << 20, 'y')}});
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, handler);
  EXPECT_EQ(error_text(r), "write_file(f.txt): File too large (os error 27)");
  EXPECT_EQ(error_text(e), "edit_file(f.txt): File too large (os error 27)");
  const std::string now = get("f.txt");
  EXPECT_TRUE(now == "old content") << "the file holds " << now.size() << " bytes";
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// The write takes the file's own permission, as ever: a read-only file is
// refused though its folder would let it be replaced; a writable file in a
// folder that lets no name be made in it is written in place.
TEST_F(Files, WriteKeepsThePermissionRules) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  put("ro.txt", "old");
  fs::permissions(fs::path(root) / "ro.txt", fs::perms(0444));
  EXPECT_EQ(error_text(run("write_file", {{"path", "ro.txt"}, {"content", "new"}})),
            "write_file(ro.txt): Permission denied (os error 13)");
  EXPECT_EQ(get("ro.txt"), "old");
  put("shut/f.txt", "old");
  fs::permissions(fs::path(root) / "shut", fs::perms(0555));
  ok("write_file", {{"path", "shut/f.txt"}, {"content", "new"}});
  fs::permissions(fs::path(root) / "shut", fs::perms(0755));
  EXPECT_EQ(get("shut/f.txt"), "new");
}

TEST_F(Files, EditOutcomes) {
  put("f.txt", "alpha beta alpha");
  auto one = ok("edit_file", {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}});
  EXPECT_EQ(one.dump(),
            json({{"bytes_written", 16}, {"path", root + "/f.txt"}, {"replacements", 1}, {"status", "ok"}}).dump());
  EXPECT_EQ(get("f.txt"), "alpha BETA alpha");

  auto amb = ok("edit_file", {{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}});
  EXPECT_EQ(amb.dump(), json({{"error",
                               "old_string found 2 times in f.txt. Provide more surrounding context to make it unique, "
                               "or set replace_all=true."},
                              {"occurrences", 2}})
                            .dump());
  EXPECT_EQ(get("f.txt"), "alpha BETA alpha");

  auto all = ok("edit_file", {{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}, {"replace_all", true}});
  EXPECT_EQ(all["replacements"], 2);
  EXPECT_EQ(get("f.txt"), "x BETA x");

  ok("edit_file", {{"path", "f.txt"}, {"old_string", " BETA"}});  // no new_string: deletes
  EXPECT_EQ(get("f.txt"), "x x");

  put("a.txt", "aaa");  // occurrences never overlap
  EXPECT_EQ(ok("edit_file", {{"path", "a.txt"}, {"old_string", "aa"}, {"new_string", "b"}})["replacements"], 1);
  EXPECT_EQ(get("a.txt"), "ba");
  // Inserted text is not scanned again.
  put("g.txt", "ab");
  ok("edit_file", {{"path", "g.txt"}, {"old_string", "a"}, {"new_string", "aa"}, {"replace_all", true}});
  EXPECT_EQ(get("g.txt"), "aab");
}

TEST_F(Files, EditNotFoundPreview) {
  put("short.txt", "hello");
  auto nf = ok("edit_file", {{"path", "short.txt"}, {"old_string", "zzz"}, {"replace_all", true}});
  EXPECT_EQ(nf.dump(), json({{"error", "old_string not found in short.txt"}, {"file_preview", "hello"}}).dump());

  put("501.txt", std::string(501, 'p'));
  EXPECT_EQ(ok("edit_file", {{"path", "501.txt"}, {"old_string", "q"}})["file_preview"], std::string(500, 'p') + "…");
  put("500.txt", std::string(500, 'p'));
  EXPECT_EQ(ok("edit_file", {{"path", "500.txt"}, {"old_string", "q"}})["file_preview"], std::string(500, 'p'));
  // The cut would split "é" (bytes 499-500): the preview ends before it.
  put("cut.txt", std::string(499, 'p') + "é" + "rest");
  EXPECT_EQ(ok("edit_file", {{"path", "cut.txt"}, {"old_string", "q"}})["file_preview"], std::string(499, 'p') + "…");
}

TEST_F(Files, EditErrors) {
  put("bin.txt", "a\xFFz");
  struct Bad {
    json args;
    const char* error;
  };
  const Bad bad[] = {
      {{{"path", "x"}}, "missing required arg \"old_string\""},
      {{{"old_string", "x"}}, "missing required arg \"path\""},
      // refused before the path is looked at
      {{{"path", "/etc/passwd"}, {"old_string", ""}}, "old_string is required"},
      {{{"path", "/etc/passwd"}, {"old_string", "a"}, {"new_string", "a"}},
       "old_string and new_string are identical — no change needed"},
      {{{"path", "missing.txt"}, {"old_string", "a"}},
       "edit_file(missing.txt): No such file or directory (os error 2)"},
      {{{"path", "bin.txt"}, {"old_string", "a"}}, "edit_file(bin.txt): file is not valid UTF-8; refuse to edit"},
  };
  for (const auto& b : bad) EXPECT_EQ(error_text(run("edit_file", b.args)), b.error) << b.args.dump();
  EXPECT_EQ(get("bin.txt"), "a\xFFz");
}

// With every temporary name of a file taken (here by writes at work, which
// hold theirs locked), a write goes in place instead of failing.
TEST_F(Files, AWriteWithEveryTemporaryNameTakenGoesInPlace) {
  put("f.txt", "old");
  std::vector<util::Fd> held;
  for (int slot = 0; slot < 64; ++slot) {
    const std::string name = ".f.txt.vornik-" + std::to_string(slot) + ".tmp";
    put(name, "a write at work");
    held.emplace_back(::open((fs::path(root) / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0) << name;
  }
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(::stat((fs::path(root) / "f.txt").c_str(), &before), 0);
  ok("write_file", {{"path", "f.txt"}, {"content", "new"}});
  ok("edit_file", {{"path", "f.txt"}, {"old_string", "new"}, {"new_string", "edited"}});
  ASSERT_EQ(::stat((fs::path(root) / "f.txt").c_str(), &after), 0);
  EXPECT_EQ(get("f.txt"), "edited");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(get(".f.txt.vornik-63.tmp"), "a write at work");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 65);
}

// A FIFO that nobody holds open and a device that never ends are answered,
// holding little memory: no open waits, a read of what is not a regular file
// stops at what the result can carry (a FIFO's read waits for its writer, but
// only until the call's time limit), an edit takes only a regular file. The
// other calls have an hour's limit, and answer long before it.
TEST_F(Files, AFifoNobodyOpensAndAnEndlessDeviceAreAnswered) {
  ASSERT_EQ(::mkfifo((fs::path(root) / "fifo").c_str(), 0600), 0);
  const tools::ToolContext in_root{root, std::chrono::hours(1), false};
  const tools::ToolContext yolo{std::nullopt, std::chrono::hours(1), true};
  const tools::ToolContext shortest{root, std::chrono::seconds(1), false};  // the least a call can have
  struct Case {
    std::string tool;
    json args;
    tools::ToolContext ctx;
    std::string answer;
  };
  const Case cases[] = {
      {"read_file",
       {{"path", "fifo"}},
       shortest,
       json({{"content", ""}, {"path", root + "/fifo"}, {"size", 0}, {"truncated", true}}).dump()},
      {"write_file",
       {{"path", "fifo"}, {"content", "x"}},
       in_root,
       "write_file(fifo): No such device or address (os error 6)"},
      {"edit_file",
       {{"path", "fifo"}, {"old_string", "a"}, {"new_string", "b"}},
       in_root,
       "edit_file(fifo): Invalid argument (os error 22)"},
      {"read_file",
       {{"path", "/dev/zero"}},
       yolo,
       json({{"content", std::string(1'000'000, '\0') + "\n[…truncated, file is larger than 1MB]"},
             {"path", "/dev/zero"},
             {"size", 1'000'001},
             {"truncated", true}})
           .dump()},
      {"read_file",
       {{"path", "/dev/zero"}, {"with_bytes", true}},
       yolo,
       "read_file(/dev/zero): file is 5000001B, max bytes channel is 5000000B"},
      {"edit_file",
       {{"path", "/dev/zero"}, {"old_string", "a"}, {"new_string", "b"}},
       yolo,
       "edit_file(/dev/zero): Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    const std::string what = c.tool + " " + c.args.dump();
    testsupport::reset_peak();
    const long long peak_before = testsupport::peak_kib();
    const auto r = tooltest::call_within(c.tool, c.args, c.ctx);
    ASSERT_TRUE(r.has_value()) << what << ": no answer";
    const long long peak = testsupport::peak_kib() - peak_before;
    const std::string answer = *r ? (*r)->dump() : error_text(*r);
    EXPECT_TRUE(answer == c.answer) << what << " answered " << answer.substr(0, 200);
    RecordProperty(what + " peak_growth_mib", std::to_string(peak >> 10));
    std::cout << what << ": peak +" << (peak >> 10) << " MiB\n";
    // A result of a megabyte, its JSON (six bytes a NUL) and this test's copy
    // of it cost tens of MiB; AddressSanitizer keeps freed memory besides.
    constexpr long long kSanitizerKib = testsupport::kAddressSanitizer ? 384 << 10 : 0;
    if (!testsupport::kThreadSanitizer) EXPECT_LT(peak, (64 << 10) + kSanitizerKib) << what;
  }
}

// A FIFO with someone at its other end works as before: a read takes what a
// writer writes, even one that comes after the call began, and a write
// reaches the reader that is there. A peer that says nothing holds the call
// only until its time limit: the read answers what came, marked truncated,
// and a write that cannot go on times out.
TEST_F(Files, AFifoWithAPeerWorksAndASilentPeerHoldsTheCallOnlyToItsLimit) {
  const fs::path fifo = fs::path(root) / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const tools::ToolContext ctx{root, std::chrono::hours(1), false};
  auto answer_of = [](const tools::ToolResult& r) { return r ? r->dump() : error_text(r); };

  auto read = tooltest::start_call("read_file", {{"path", "fifo"}}, ctx);
  util::Fd writer;
  ASSERT_TRUE(testsupport::wait_until([&] {  // ENXIO until the read has it open
    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  }));
  ASSERT_TRUE(util::write_all(writer.get(), "from the writer"));
  writer.reset();
  ASSERT_EQ(read.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(
      answer_of(read.get()),
      json({{"content", "from the writer"}, {"path", root + "/fifo"}, {"size", 15}, {"truncated", false}}).dump());

  util::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto wrote = tooltest::call_within("write_file", {{"path", "fifo"}, {"content", "to the reader"}}, ctx);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(answer_of(*wrote), json({{"bytes_written", 13}, {"path", root + "/fifo"}}).dump());
  char buf[64];
  auto got = util::read_full(reader.get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "to the reader");

  // The reader stays and reads no more: a write of more than the pipe holds.
  const tools::ToolContext shortest{root, std::chrono::seconds(1), false};
  auto stuck =
      tooltest::call_within("write_file", {{"path", "fifo"}, {"content", std::string(1 << 20, 'x')}}, shortest);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(answer_of(*stuck), "timeout");
  reader.reset();

  util::Fd silent(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // a writer that stays and says no more
  ASSERT_TRUE(util::write_all(silent.get(), "partial"));
  auto partial = tooltest::call_within("read_file", {{"path", "fifo"}}, shortest);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(answer_of(*partial),
            json({{"content", "partial"}, {"path", root + "/fifo"}, {"size", 7}, {"truncated", true}}).dump());
}

// A lease holder that never lets go of its file (a file server gone silent)
// holds a call only until its time limit, as a pipe does: each of the three
// tools answers its time-out and the file stays as it was.
TEST_F(Files, ALeaseHolderThatNeverLetsGoHoldsTheCallOnlyToItsLimit) {
  if (testsupport::read_file("/proc/sys/fs/leases-enable") != "1\n") GTEST_SKIP() << "leases are off";
  put("held.txt", "old");
  testsupport::BackgroundProgram holder(
      {"/usr/bin/python3", testsupport::peers_dir() + "/lease_holder.py", root + "/held.txt", "write", "--keep"}, {});
  ASSERT_TRUE(holder.wait_output("held\n")) << holder.output();
  const tools::ToolContext shortest{root, std::chrono::seconds(1), false};
  const std::vector<std::pair<std::string, json>> calls = {
      {"read_file", {{"path", "held.txt"}}},
      {"write_file", {{"path", "held.txt"}, {"content", "new"}}},
      {"edit_file", {{"path", "held.txt"}, {"old_string", "old"}, {"new_string", "new"}}},
  };
  for (const auto& [tool, args] : calls) {
    auto r = tooltest::call_within(tool, args, shortest);
    ASSERT_TRUE(r.has_value()) << tool << ": no answer";
    EXPECT_EQ(error_text(*r), "timeout") << tool;
  }
  EXPECT_TRUE(holder.wait_output("asked\n")) << holder.output();
  holder.stop();
  EXPECT_EQ(get("held.txt"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(Files, SensitiveFilesNeedYolo) {
  put(".env", "SECRET=1");
  auto refused = tooltest::dispatch("read_file", {{"path", ".env"}}, "sandboxed", root);
  auto& grant = std::get<tools::Dispatched::NeedsGrant>(refused.v);
  EXPECT_EQ(grant.reason, ".env is in the sensitive-file patterns list — grant fs_full to allow.");
  EXPECT_EQ(grant.suggested_grant, "fs_full");
  auto allowed = tooltest::dispatch("read_file", {{"path", ".env"}}, "yolo", root);
  EXPECT_EQ(std::get<tools::Dispatched::Done>(allowed.v).result->at("content"), "SECRET=1");
}

// A workspace file flipped between a regular file and a link to a secret
// outside (a file renamed over it), and one swapped with such a link by
// exchanging names, while sandboxed calls read, write and edit them: the jail
// checks a path and the open comes after, so each call races the swap. No
// call may reach the secret, whether the kernel opens beneath the root
// (openat2) or the walk does.
struct FilesRace : ::testing::TestWithParam<bool> {
  void SetUp() override { tools::sandbox::walk_only() = GetParam(); }
  void TearDown() override { tools::sandbox::walk_only() = false; }
};

TEST_P(FilesRace, AFileSwappedForALinkAfterTheCheckNeverReachesTheSecret) {
  constexpr int kReads = 2000;  // per swapped file
  constexpr int kWrites = 250;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  testsupport::LinkSwapper swapper;
  const fs::path root = swapper.root(), secret = swapper.secret();
  const auto ctx = tooltest::sandboxed(root.string());
  auto leaked = [](const tools::ToolResult& r) { return r && r->dump().find("OUTSIDE-SECRET") != std::string::npos; };

  int reads = 0, inside = 0;
  int leaks[2] = {0, 0};  // swapped, flipped
  for (int i = 0; i < 2 * kReads && std::chrono::steady_clock::now() < deadline; ++i) {
    auto r = call("read_file", {{"path", i % 2 ? "flip.txt" : "swap.txt"}}, ctx);
    ++reads;
    if (leaked(r)) ++leaks[i % 2];
    if (r && (*r)["content"] == "INSIDE") ++inside;
  }
  RecordProperty("reads", reads);
  RecordProperty("flipped_leaks", leaks[1]);
  RecordProperty("swapped_leaks", leaks[0]);
  EXPECT_EQ(leaks[0] + leaks[1], 0) << leaks[1] << " flipped and " << leaks[0] << " swapped of " << reads << " reads";
  // Then writes and edits (after the reads: one that reached the secret would
  // change what a read sees): none may change the secret or show it.
  int writes = 0, edit_leaks = 0;
  for (int i = 0; i < 2 * kWrites && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string name = i % 2 ? "flip.txt" : "swap.txt";
    ++writes;
    call("write_file", {{"path", name}, {"content", "INSIDE"}}, ctx);
    if (leaked(call("edit_file", {{"path", name}, {"old_string", "SECRET"}, {"new_string", "CHANGED"}}, ctx)))
      ++edit_leaks;
  }
  EXPECT_EQ(edit_leaks, 0) << "of " << writes << " edits";
  EXPECT_EQ(testsupport::read_file(secret), "OUTSIDE-SECRET") << "written through a link";
  // The race ran: both files changed under the calls, and reads got through.
  EXPECT_GE(reads, 2 * kReads / 4);
  EXPECT_GT(inside, 0);
  EXPECT_TRUE(swapper.ran()) << swapper.flips() << " flips, " << swapper.exchanges() << " exchanges";
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, FilesRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
