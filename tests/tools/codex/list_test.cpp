#include <gtest/gtest.h>

#include "support/codex_fixture.h"
#include "support/support.h"
#include "tools/codex/readers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

json list(const json& args) { return answer_of(tools::codex::list(args)); }

std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& s : page["sessions"]) out.push_back(s["session_id"]);
  return out;
}

std::vector<std::string> titles(const json& page) {
  std::vector<std::string> out;
  for (const auto& s : page["sessions"]) out.push_back(s["thread_name"]);
  return out;
}

struct SampleList : ::testing::Test {
  TempDir t;
  SampleStore s = write_sample_store(t.path);
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  std::string id(size_t i) const { return s.listed[i].id; }
  std::string path(size_t i) const { return s.listed[i].path.string(); }
};

TEST_F(SampleList, NewestFirstWithTitlesAndFields) {
  json page = list(json::object());
  EXPECT_EQ(ids(page), (std::vector<std::string>{id(0), id(1), id(2), id(3)}));
  std::vector<std::string> want_titles;
  for (const auto& x : s.listed) want_titles.push_back(x.title);
  EXPECT_EQ(titles(page), want_titles);
  EXPECT_FALSE(page.contains("next_cursor"));

  json first = page["sessions"][0];
  EXPECT_EQ(first, json({{"session_id", id(0)},
                         {"thread_name", "Fix the flaky parser test"},
                         {"cwd", s.listed[0].cwd},
                         {"model", "openai"},
                         {"branch", "main"},
                         {"updated_at", "2025-06-02T09:00:00.120Z"},
                         {"rollout_path", path(0)},
                         {"cwd_missing", false}}));
  EXPECT_EQ(util::dump(first).rfind(R"({"branch":"main","cwd":)", 0), 0u);  // keys sorted in the text
  EXPECT_TRUE(page["sessions"][1]["branch"].is_null());
  EXPECT_EQ(page["sessions"][1]["model"], "azure");
  EXPECT_TRUE(page["sessions"][2]["cwd_missing"]);
  EXPECT_EQ(page["sessions"][2]["thread_name"], "gone \u00B7 2025-06-01");
}

TEST_F(SampleList, PagesContinueWithoutOverlap) {
  json p1 = list({{"limit", 2}});
  EXPECT_EQ(ids(p1), (std::vector<std::string>{id(0), id(1)}));
  EXPECT_EQ(p1["next_cursor"], path(1));
  json p2 = list({{"limit", 2}, {"after", p1["next_cursor"]}});
  EXPECT_EQ(ids(p2), (std::vector<std::string>{id(2), id(3)}));
  // Full page: a cursor even though only an unlisted file follows.
  EXPECT_EQ(p2["next_cursor"], path(3));
  json p3 = list({{"limit", 2}, {"after", p2["next_cursor"]}});
  EXPECT_TRUE(p3["sessions"].empty());
  EXPECT_FALSE(p3.contains("next_cursor"));

  // A page that ends exactly at the last file still carries a cursor; the next is empty.
  json last = list({{"after", path(2)}, {"limit", 2}});
  EXPECT_EQ(ids(last), (std::vector<std::string>{id(3)}));
  json end = list({{"after", s.unlisted.path.string()}, {"limit", 1}});
  EXPECT_TRUE(end["sessions"].empty());
  EXPECT_FALSE(end.contains("next_cursor"));

  for (const char* after : {"/nowhere/rollout-x.jsonl", "", "rollout"}) {
    json none = list({{"after", after}});
    EXPECT_TRUE(none["sessions"].empty()) << after;
    EXPECT_FALSE(none.contains("next_cursor")) << after;
  }
}

TEST_F(SampleList, LimitClampsAndLenientDefaults) {
  json zero = list({{"limit", 0}});
  EXPECT_EQ(ids(zero), (std::vector<std::string>{id(0)}));
  EXPECT_EQ(zero["next_cursor"], path(0));
  json zero_tail = list({{"limit", 0}, {"after", path(3)}});
  EXPECT_TRUE(zero_tail["sessions"].empty());
  EXPECT_FALSE(zero_tail.contains("next_cursor"));
  for (json bad : {json(-1), json(2.5), json("2"), json(nullptr), json(true)}) {
    json page = list({{"limit", bad}, {"query", 5}, {"cwd_filter", false}, {"after", 1}});
    EXPECT_EQ(page["sessions"].size(), 4u) << bad.dump();
  }
  EXPECT_EQ(list(nullptr)["sessions"].size(), 4u);
}

TEST_F(SampleList, CwdFilterIsAByteWisePrefix) {
  std::string proj = s.listed[0].cwd;  // .../work/proj, beside .../work/project2
  EXPECT_EQ(ids(list({{"cwd_filter", proj}})), (std::vector<std::string>{id(0), id(1), id(3)}));
  EXPECT_EQ(ids(list({{"cwd_filter", proj + "/"}})), std::vector<std::string>{});
  EXPECT_EQ(ids(list({{"cwd_filter", ""}})).size(), 4u);
  EXPECT_EQ(ids(list({{"cwd_filter", "/nonexistent/"}})), std::vector<std::string>{id(2)});
}

TEST_F(SampleList, QueryMatchesTheTitleOnlyIgnoringCase) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"FLAKY", {id(0)}},  {"release CHECK", {id(1)}},         {"登录", {id(3)}},
      {"GONE ·", {id(2)}}, {"", {id(0), id(1), id(2), id(3)}}, {"work", {}},  // only in cwd
      {"019e2b1c", {}},                                                       // only in the id
      {"Old name", {}},                                                       // replaced by a later index row
      {"never read", {}},                                                     // after a line that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list({{"query", c.query}})), c.want) << c.query;
  // Filters apply before the page fills.
  json p = list({{"query", "e"}, {"limit", 1}, {"after", path(0)}});
  EXPECT_EQ(ids(p), std::vector<std::string>{id(1)});
  EXPECT_EQ(p["next_cursor"], path(1));
}

TEST(CodexList, MissingStoreGivesAnEmptyPage) {
  TempDir t;
  for (auto home : {t.path / "absent", t.path}) {
    ScopedEnv env("CODEX_HOME", home.string());
    EXPECT_EQ(util::dump(list(json::object())), R"({"sessions":[]})");
  }
  testsupport::write_file(t / "sessions", "a file");
  ScopedEnv env("CODEX_HOME", t.path.string());
  EXPECT_EQ(util::dump(list(json::object())), R"({"sessions":[]})");
}

TEST(CodexList, HeaderLineCapAndShape) {
  TempDir t;
  Store st{t.path};
  ScopedEnv env("CODEX_HOME", t.path.string());
  // A header padded to exactly `total` bytes with its line feed.
  auto header_of = [](const std::string& id, size_t total) {
    json payload = {{"id", id}, {"cwd", "/tmp"}, {"pad", ""}};
    json line = {{"type", "session_meta"}, {"payload", payload}};
    size_t base = line.dump().size() + 1;
    line["payload"]["pad"] = std::string(total - base, 'p');
    return line.dump();
  };
  st.add_rollout("2025/06/01", "exact-a-b-c-d-e", {header_of("exact", 65536)}, unix_time(300));
  st.add_rollout("2025/06/01", "over-a-b-c-d-e", {header_of("over", 65537)}, unix_time(200));
  st.add_rollout("2025/06/01", "item-first", {message_line("user", "hi"), meta_line("item", "/", "t")}, unix_time(100));
  st.add_rollout_bytes("2025/06/01", "empty", "", unix_time(90));
  st.add_rollout_bytes("2025/06/01", "no-lf", meta_line("nolf", "", "2025-01-02T03:04:05Z") + "  \r", unix_time(80));
  st.add_rollout_bytes("2025/06/01", "bad-utf8", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"\xff\"}}\n",
                       unix_time(70));
  st.add_rollout("2025/06/01", "id-number", {R"({"type":"session_meta","payload":{"id":7}})"}, unix_time(60));
  st.add_rollout("2025/06/01", "no-payload", {R"({"type":"session_meta","id":"x"})"}, unix_time(50));
  st.add_rollout("2025/06/01", "half", {R"({"type":"session_meta","payload":{"id":"h")"}, unix_time(40));
  st.add_rollout(
      "2025/06/01", "wrong-types",
      {R"({"type":"session_meta","payload":{"id":"w","cwd":5,"timestamp":null,"model_provider":[],"git":{"branch":1}}})"},
      unix_time(30));
  json page = list(json::object());
  EXPECT_EQ(ids(page), (std::vector<std::string>{"exact", "nolf", "w"}));
  EXPECT_EQ(page["sessions"][1]["thread_name"], " \u00B7 2025-01-02");
  EXPECT_FALSE(page["sessions"][1]["cwd_missing"]);  // empty cwd
  EXPECT_EQ(page["sessions"][2],
            json({{"session_id", "w"},
                  {"thread_name", " \u00B7 "},
                  {"cwd", ""},
                  {"model", ""},
                  {"branch", nullptr},
                  {"updated_at", ""},
                  {"rollout_path", (st.sessions() / "2025/06/01/rollout-wrong-types.jsonl").string()},
                  {"cwd_missing", false}}));
}

TEST(CodexList, TitleRules) {
  TempDir t;
  Store st{t.path};
  ScopedEnv env("CODEX_HOME", t.path.string());
  fs::create_directories(t / "real");
  fs::create_symlink(t / "real", t / "link");
  std::string user_instr = "<user_instructions>Always answer in English, keep it short.</user_instructions>";
  std::vector<std::string> twenty_junk(19, "not json");
  int64_t when = 1000;
  auto add = [&](const std::string& id, const std::string& cwd, std::vector<std::string> lines) {
    lines.insert(lines.begin(), meta_line(id, cwd, "2025-06-01T08:00:00Z"));
    st.add_rollout("2025/06/01", id, lines, unix_time(when--));
  };
  add("env-then-text", "/x",
      {message_line("user", "<environment_context>x</environment_context>"),
       message_line("assistant", "Assistant text is not a title"),
       message_line("user", "\u3000 Real question here \n")});
  add("user-instr", "/x", {message_line("user", user_instr)});
  add("long", "/x", {message_line("user", std::string(50, 'L') + "tail")});
  add("unicode40", "/x",
      {message_line(
          "user",
          "日本語のテキストをここに書きます。これは四十文字を超える長いタイトルになるはずですので、切られます")});
  auto line21 = twenty_junk;
  line21.push_back(message_line("user", "on the twentieth line"));
  add("scan20", "/Users/a/proj", line21);
  auto line22 = line21;
  line22.insert(line22.begin(), "{}");
  add("scan21", "/Users/a/proj", line22);
  add("output-text-only", "/",
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"output_text":"no"},{"text":5,"input_text":"  yes  "}]}})"});
  add("role-not-user", "/",
      {R"({"type":"response_item","payload":{"type":"message","role":"User","content":[{"text":"no"}]}})"});
  add("named-blank", "/", {message_line("user", "typed")});
  add("named-empty", "", {message_line("user", "typed text")});
  add("link-cwd", (t / "link").string(), {});
  add("dotdot", "/a/b/..", {});
  add("trailing", "/a/proj/./", {});
  st.append_index({index_row("named-blank", "  "), index_row("named-empty", ""), "", "   ",
                   R"({"id":5,"thread_name":"x"})", R"({"thread_name":"no id"})", index_row("long", std::nullopt)});

  json page = list(json::object());
  std::vector<std::string> want = {"Real question here",
                                   user_instr.substr(0, 40),
                                   std::string(40, 'L'),
                                   "日本語のテキストをここに書きます。これは四十文字を超える長いタイトルになるはずで",
                                   "on the twentieth line",
                                   "proj \u00B7 2025-06-01",
                                   "yes",
                                   "/ \u00B7 2025-06-01",
                                   "  ",
                                   "typed text",
                                   "link \u00B7 2025-06-01",
                                   "/a/b/.. \u00B7 2025-06-01",
                                   "proj \u00B7 2025-06-01"};
  EXPECT_EQ(titles(page), want);
  EXPECT_FALSE(page["sessions"][10]["cwd_missing"]);  // a link to a folder counts
}

TEST(CodexList, ManySessionsAndNonUtf8Paths) {
  TempDir t;
  Store st{t.path};
  ScopedEnv env("CODEX_HOME", t.path.string());
  for (int i = 0; i < 205; ++i) {
    std::string id = "s" + std::to_string(i);
    st.add_rollout("2025/06/01", id, {meta_line(id, "/", "t")}, unix_time(10000 + i));
  }
  EXPECT_EQ(list({{"limit", 500}})["sessions"].size(), 200u);
  EXPECT_EQ(list(json::object())["sessions"].size(), 50u);

  TempDir u;
  Store su{u.path};
  ScopedEnv env2("CODEX_HOME", u.path.string());
  fs::path p = su.add_rollout("2025/06/\xff", "odd", {meta_line("odd", "/", "t")}, unix_time(5));
  su.add_rollout("2025/06/01", "even", {meta_line("even", "/", "t")}, unix_time(6));
  json page = list({{"limit", 1}, {"after", list({{"limit", 1}})["next_cursor"]}});
  std::string shown = (su.sessions() / "2025/06/\uFFFD/rollout-odd.jsonl").string();
  EXPECT_EQ(page["sessions"][0]["rollout_path"], shown);
  EXPECT_EQ(page["next_cursor"], shown);
}

}  // namespace
