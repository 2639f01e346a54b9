#include "codex_service/store.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/codex_fixture.h"
#include "support/support.h"
#include "tools/handlers/args.h"
#include "util/fd.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;
using namespace testsupport::codex;

TEST(CodexHome, PreferenceOrder) {
  struct Case {
    std::optional<std::string> codex_home, home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/store", "/h", "/x/store"},  // used as is, no ".codex" appended
      {"", "/h", ""},                  // set but empty: relative to the current folder
      {std::nullopt, "/h", "/h/.codex"},
      {"\xff\xfe", "/h", "/h/.codex"},  // not UTF-8 counts as unset
      {std::nullopt, std::nullopt, "/tmp/.codex-missing-home"},
      {std::nullopt, "/h\xff", "/tmp/.codex-missing-home"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("CODEX_HOME", c.codex_home), b("HOME", c.home);
    EXPECT_EQ(codex_service::codex_home().native(), c.want) << c.want;
  }
  ScopedEnv a("CODEX_HOME", ""), b("HOME", "/h");
  EXPECT_EQ(codex_service::sessions_dir().native(), "sessions");
}

// The names a folder lists, in the order the system returns them.
std::vector<std::string> listing_order(const fs::path& p) {
  std::vector<std::string> out;
  util::Dir d(opendir(p.c_str()));
  while (dirent* e = readdir(d.get()))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
  return out;
}

TEST(EnumerateFiles, WalksExactlyFourLevelsNewestFirst) {
  TempDir t;
  fs::path root = t / "sessions";
  auto put = [&](const std::string& rel, int64_t secs) {
    write_file(root / rel, "{}\n");
    set_mtime(root / rel, unix_time(secs, 7));
  };
  put("2025/06/01/rollout-a.jsonl", 100);
  put("2025/06/02/rollout-b.jsonl", 300);
  put("2024/12/31/rollout-c.jsonl", 200);
  put("rollout-top.jsonl", 999);                     // directly in sessions
  put("2025/06/01/deeper/rollout-deep.jsonl", 999);  // five levels
  put("2025/06/01/rollout-a.json", 999);
  put("2025/06/01/notes-rollout-a.jsonl", 999);
  put("2025/06/01/rollout-\xff.jsonl", 999);  // not UTF-8
  put("2025/README", 999);                    // a file where a month folder would be
  // A folder at the fourth level is listed; its own time counts.
  fs::create_directories(root / "2025/06/02/rollout-dir.jsonl");
  set_mtime(root / "2025/06/02/rollout-dir.jsonl", unix_time(250));
  // A link is not followed for its time, and a dangling one is still listed.
  fs::create_symlink(root / "2025/06/02/rollout-b.jsonl", root / "2025/06/02/rollout-link.jsonl");
  set_mtime(root / "2025/06/02/rollout-link.jsonl", unix_time(50), /*no_follow=*/true);
  fs::create_symlink("/nonexistent/x", root / "2025/06/02/rollout-dangling.jsonl");
  set_mtime(root / "2025/06/02/rollout-dangling.jsonl", unix_time(40), true);
  // A month reached through a link to a folder is walked.
  put("linked/01/01/rollout-l.jsonl", 150);
  fs::create_symlink(root / "linked/01", root / "2025/07");

  auto files = codex_service::enumerate_files(root);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.path.lexically_relative(root).string());
  std::vector<std::string> want = {"2025/06/02/rollout-b.jsonl",    "2025/06/02/rollout-dir.jsonl",
                                   "2024/12/31/rollout-c.jsonl",    "2025/07/01/rollout-l.jsonl",
                                   "linked/01/01/rollout-l.jsonl",  "2025/06/01/rollout-a.jsonl",
                                   "2025/06/02/rollout-link.jsonl", "2025/06/02/rollout-dangling.jsonl"};
  // The two names of the linked file share a time: they keep the walk's order.
  auto got_sorted = got, want_sorted = want;
  std::sort(got_sorted.begin(), got_sorted.end());
  std::sort(want_sorted.begin(), want_sorted.end());
  EXPECT_EQ(got_sorted, want_sorted);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[2], want[2]);
  EXPECT_EQ(got[5], want[5]);
  EXPECT_EQ(got[6], want[6]);
  EXPECT_EQ(got[7], want[7]);
  EXPECT_EQ(files[0].path, root / "2025/06/02/rollout-b.jsonl");  // the walked root joined with the names
  EXPECT_EQ(files[0].mtime, unix_time(300, 7));                   // nanoseconds kept
  EXPECT_TRUE(codex_service::enumerate_files(t / "missing").empty());
}

TEST(EnumerateFiles, EqualTimesKeepListingOrder) {
  TempDir t;
  fs::path day = t / "s/2025/06/01";
  for (const char* n :
       {"rollout-q.jsonl", "rollout-a.jsonl", "rollout-m.jsonl", "rollout-z.jsonl", "rollout-b.jsonl"}) {
    write_file(day / n, "");
    set_mtime(day / n, unix_time(1000));
  }
  std::vector<std::string> got;
  for (const auto& f : codex_service::enumerate_files(t / "s")) got.push_back(f.path.filename().string());
  EXPECT_EQ(got, listing_order(day));
}

TEST(RecentDayDirs, NewestThreeFromTwoYearsAndTwoMonths) {
  struct Case {
    std::vector<std::string> days;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"2025/05/31", "2025/06/01", "2025/06/02", "2024/12/31"}, {"2025/06/02", "2025/06/01", "2025/05/31"}},
      {{"2026/01/01", "2025/12/30", "2025/12/31", "2025/11/15"}, {"2026/01/01", "2025/12/31", "2025/12/30"}},
      // Only the two newest months of a year are looked at.
      {{"2025/06/01", "2025/05/01", "2025/04/01", "2025/04/02", "2024/01/01"},
       {"2025/06/01", "2025/05/01", "2024/01/01"}},
      // Only the two newest years.
      {{"2025/06/01", "2024/06/01", "2023/06/01", "2023/06/02"}, {"2025/06/01", "2024/06/01"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path s = t / "sessions";
    fs::create_directories(s);
    for (const auto& d : c.days) fs::create_directories(s / d);
    write_file(s / "2099", "a file, not a year");
    std::vector<std::string> got;
    for (const auto& p : codex_service::recent_day_dirs(s)) got.push_back(p.lexically_relative(s).string());
    EXPECT_EQ(got, c.want) << (c.days.empty() ? "" : c.days[0]);
  }
  // A link to a folder counts as a folder; names compare byte by byte.
  TempDir t;
  fs::path s = t / "sessions";
  fs::create_directories(s / "2025/06/01");
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", s / "2025/06/09");
  std::vector<std::string> got;
  for (const auto& p : codex_service::recent_day_dirs(s)) got.push_back(p.lexically_relative(s).string());
  EXPECT_EQ(got, (std::vector<std::string>{"2025/06/09", "2025/06/01"}));
  EXPECT_TRUE(codex_service::recent_day_dirs(t / "missing").empty());
}

TEST(IdFromRolloutName, LastFiveDashSeparatedParts) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"rollout-2025-06-01T10-00-00-019e2b1c-5a10-7c33-9f21-4d5e6f708192.jsonl",
       "019e2b1c-5a10-7c33-9f21-4d5e6f708192"},
      {"rollout-a-b-c-d-e.jsonl", "a-b-c-d-e"},
      {"rollout-a-b-c-d.jsonl", std::nullopt},
      {"rollout--b-c-d-e.jsonl", "-b-c-d-e"},
      {"rollout-----.jsonl", "----"},
      {"rollout-.jsonl", std::nullopt},
      {"rollout.jsonl", std::nullopt},
      {"rollout-a-b-c-d-e.json", std::nullopt},
      {"x-rollout-a-b-c-d-e.jsonl", std::nullopt},
      {"rollout-a-b-c-d-\xff.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_service::id_from_rollout_name(c.name), c.want) << c.name;
}

TEST(ClipField, CutsOnACharacterBoundaryWithANote) {
  struct Case {
    std::string text;
    size_t kept;
  };
  std::string e_acute = "\xC3\xA9", cjk = "\xE4\xB8\xAD", emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {std::string(12000, 'a'), 12000},
      {std::string(12001, 'a'), 12000},
      {std::string(20000, 'a'), 12000},
      {std::string(11999, 'a') + e_acute + "tail", 11999},  // limit falls inside é
      {std::string(11998, 'a') + e_acute + "tail", 12000},  // é ends exactly at the limit
      {std::string(11998, 'a') + cjk + "tail", 11998},
      {std::string(11997, 'a') + emoji + "tail", 11997},
      {"", 0},
  };
  for (const auto& c : cases) {
    std::string got = codex_service::clip_field(c.text);
    if (c.text.size() <= 12000) {
      EXPECT_EQ(got, c.text);
      continue;
    }
    std::string want =
        c.text.substr(0, c.kept) + "\n\u2026 (+" + std::to_string(c.text.size() - c.kept) + " bytes truncated)";
    EXPECT_EQ(got, want) << c.text.size();
  }
  EXPECT_EQ(codex_service::clip_field(std::string(12001, 'a')).substr(12000), "\n\xE2\x80\xA6 (+1 bytes truncated)");
}

TEST(ImageMime, EndingsIgnoringAsciiCase) {
  struct Case {
    std::string name;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"a.png", "image/png"},        {"IMG.PNG", "image/png"},    {"PHOTO.JPEG", "image/jpeg"},
      {"x.jpg", "image/jpeg"},       {"x.WebP", "image/webp"},    {"x.gif", "image/gif"},
      {".png", "image/png"},         {"x.png.txt", std::nullopt}, {"png", std::nullopt},
      {"a.tif", std::nullopt},       {"gif", std::nullopt},       {"x.pngx", std::nullopt},
      {"\xC3\x89.PNG", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_service::image_mime(c.name), c.want) << c.name;
}

TEST(JoinContentText, FirstStringKeyPerElement) {
  using nlohmann::json;
  struct Case {
    json content;
    std::string want;
  };
  const Case cases[] = {
      {json::parse(R"([{"input_text":"a"},{"text":""},{"output_text":"b"}])"), "ab"},
      {json::parse(R"([{"text":"x","input_text":"y"},{"text":7,"input_text":"z"}])"), "xz"},
      {json::parse(R"([{"type":"input_image","image_url":"data:"},"loose",{"output_text":"c"}])"), "c"},
      {json::parse(R"({"text":"a"})"), ""},
      {json("a"), ""},
      {json(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_service::join_content_text(c.content), c.want) << c.content.dump();
}

TEST(SyntheticUserBlock, MarkersAfterALeadingAngleBracket) {
  struct Case {
    std::string text;
    bool six, five;  // is_synthetic_user_block, the title's five-marker check
  };
  const Case cases[] = {
      {"<environment_context><cwd>/x</cwd></environment_context>", true, true},
      {" \n\t\u3000<collaboration_mode>plan</collaboration_mode>", true, true},
      {"<x>apps_instructions</x>", true, true},
      {"<skills_instructions>", true, true},
      {"<permissions instructions>on-request</permissions instructions>", true, true},
      {"<permissions_instructions>", false, false},
      {"<user_instructions>be brief</user_instructions>", true, false},
      {"please read environment_context", false, false},
      {"<div>hello</div>", false, false},
      {"   ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_service::is_synthetic_user_block(c.text), c.six) << c.text;
    EXPECT_EQ(codex_service::looks_injected(c.text, 5), c.five) << c.text;
  }
}

TEST(TextHelpers, UnicodeTrimLowerAndPrefix) {
  EXPECT_EQ(codex_service::trim_ws("\u3000\u00A0 a b\t\n\u2029"), "a b");
  EXPECT_EQ(codex_service::trim_end_ws(" a \r\n"), " a");
  EXPECT_EQ(codex_service::trim_ws(" \n "), "");
  EXPECT_EQ(util::lower("ÀÉÎ Straße ΣΑΣ İ"), "àéî straße σας i\u0307");
  EXPECT_EQ(util::first_chars("修复登录页面", 3), "修复登");
  EXPECT_EQ(util::first_chars("ab", 40), "ab");
}

TEST(Arguments, WrongTypesCountAsAbsent) {
  auto args = nlohmann::json::parse(
      R"({"n":5,"neg":-1,"frac":2.5,"whole_float":2.0,"text":"5","big":18446744073709551615,"huge":1e30,"null":null,
          "s":"x","empty":"","obj":{}})");
  struct Case {
    std::string key;
    std::optional<uint64_t> count;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"n", 5, std::nullopt},
      {"neg", std::nullopt, std::nullopt},
      {"frac", std::nullopt, std::nullopt},
      {"whole_float", std::nullopt, std::nullopt},
      {"text", std::nullopt, "5"},
      {"big", UINT64_MAX, std::nullopt},
      {"huge", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"s", std::nullopt, "x"},
      {"empty", std::nullopt, ""},
      {"obj", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_service::count_arg(args, c.key), c.count) << c.key;
    EXPECT_EQ(tools::handlers::opt_string(args, c.key), c.text) << c.key;
  }
  EXPECT_EQ(codex_service::count_arg(nlohmann::json{{"n", 3}}, "n"), 3u);  // built in code: signed storage
  EXPECT_EQ(codex_service::count_arg(nlohmann::json{{"n", -3}}, "n"), std::nullopt);
  EXPECT_EQ(codex_service::count_arg(nullptr, "n"), std::nullopt);
  EXPECT_EQ(tools::handlers::opt_string(nlohmann::json::array(), "n"), std::nullopt);
}

}  // namespace
